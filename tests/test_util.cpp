/*
 * Implements the shared test helpers: temporary directories and files, documents made from bytes,
 * nodes that are no regular file, a loop-backed block device, a FIFO watchdog, and a wait until
 * another thread sleeps in a chosen system call. The watchdog's background thread and Finish share
 * a mutex, a condition variable and the done_ and fired_ flags; Finish must run before the object
 * goes away, which its destructor ensures. WaitUntilBlocked polls the /proc entries of the thread,
 * which ThreadId reports, through AsleepIn.
 */
#include "test_util.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

#include "editor/document.h"
#include "util/fd.h"

namespace tarvolen::testing {

// mkdtemp fills in the XXXXXX of pattern's own buffer in place, so path_ takes the real name; an
// unset or empty TMPDIR falls back to /tmp.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarvolen-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream state is checked once after the write, so a file that could not be opened fails
  // here too.
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteFile(const std::string& path, const std::string& text) { WriteFile(path, Bytes(text)); }

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty vector rather than an error.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadFromStart(int fd) {
  std::string text;
  char buf[4096];
  // pread at text.size() starts at byte 0 and leaves the descriptor's offset untouched; the loop
  // stops at end of file or on an error, returning what was read so far.
  for (ssize_t n; (n = ::pread(fd, buf, sizeof(buf), static_cast<off_t>(text.size()))) > 0;) {
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::shared_ptr<Document> MemoryDocument(const std::vector<uint8_t>& bytes) {
  auto doc = NewEmptyDocument();
  doc->Insert(0, bytes);
  return doc;
}

std::shared_ptr<Document> OpenBytes(const TempDir& dir, const std::vector<uint8_t>& bytes,
                                    const std::string& name) {
  WriteFile(dir.File(name), bytes);
  auto doc = OpenDocument(dir.File(name));
  // EXPECT rather than ASSERT, since gtest's fatal assertions need a void function; the failure is
  // recorded and nullptr returned.
  EXPECT_TRUE(doc.ok()) << doc.error().message();
  return doc.ok() ? doc.value() : nullptr;
}

// A fatal failure here returns only from MakeFifo, so callers keep running after it.
void MakeFifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

bool MakeNullDevice(const std::string& path) {
  return ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
}

void MakeSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL copied below, so the path must be strictly shorter
  // than it.
  ASSERT_LT(path.size(), sizeof(addr.sun_path)) << path;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.valid());
  // The socket is closed when sock goes out of scope, but the file that bind made stays behind.
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0) << path;
}

std::vector<SpecialKind> SpecialKinds() {
  const std::string notRegular = "not a regular file";
  bool devices;
  {
    // The probe runs in a throwaway directory that the block removes again, so checking whether
    // device nodes may be made leaves nothing behind.
    TempDir probe;
    devices = MakeNullDevice(probe.File("null"));
  }
  std::vector<SpecialKind> kinds;
  kinds.push_back({"FIFO", notRegular, [](const std::string& p) { MakeFifo(p); }});
  if (devices) {
    kinds.push_back({"character device", notRegular,
                     [](const std::string& p) { ASSERT_TRUE(MakeNullDevice(p)) << p; }});
  }
  kinds.push_back({"socket", notRegular, [](const std::string& p) { MakeSocket(p); }});
  kinds.push_back({devices ? "symbolic link to a device" : "symbolic link to a FIFO", notRegular,
                   [devices](const std::string& p) {
                     const std::string target = p + ".target";
                     if (devices) {
                       ASSERT_TRUE(MakeNullDevice(target)) << target;
                     } else {
                       MakeFifo(target);
                     }
                     ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0) << p;
                   }});
  // Opening a directory fails with EISDIR, so its expected message is that error's text rather
  // than notRegular.
  kinds.push_back({"directory", std::strerror(EISDIR),
                   [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p; }});
  return kinds;
}

std::vector<SpecialFile> SpecialFiles(const TempDir& dir) {
  std::vector<SpecialFile> files;
  int i = 0;
  for (const auto& kind : SpecialKinds()) {
    // Names special0, special1… follow the order of SpecialKinds, so the indices shift when the
    // device kind is absent.
    const std::string path = dir.File("special" + std::to_string(i++));
    kind.make(path);
    files.push_back({path, kind.message});
  }
  return files;
}

namespace {

std::string Describe(const struct stat& st) {
  return "mode " + std::to_string(st.st_mode) + " inode " + std::to_string(st.st_ino) + " device " +
         std::to_string(st.st_rdev) + " size " + std::to_string(st.st_size);
}

}  // namespace

std::string NodeState(const std::string& path) {
  struct stat st;
  // lstat describes a link itself; following it is left to the stat below.
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  std::string state = Describe(st);
  if (S_ISLNK(st.st_mode)) {
    char text[4096];
    ssize_t n = ::readlink(path.c_str(), text, sizeof(text));
    // readlink does not terminate its text, so n gives the length; an error leaves the text empty.
    state += " -> " + std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
    // stat follows the link, so a missing target shows as dangling.
    state += ::stat(path.c_str(), &st) == 0 ? ": " + Describe(st) : ": dangling";
  }
  return state;
}

std::vector<std::string> TemporaryFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // rfind from position 0 only matches at the start, making this a prefix test.
    if (name.rfind("tarvolen_tmp_", 0) == 0) names.push_back(name);
  }
  return names;
}

BlockDevice::BlockDevice(const std::string& image, const std::string& node) {
  UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  // Each early return leaves path_ empty, which tells callers the system does not allow this.
  if (!control.valid()) return;
  const int n = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
  if (n < 0) return;
  const std::string loop = "/dev/loop" + std::to_string(n);
  UniqueFd dev(::open(loop.c_str(), O_RDWR | O_CLOEXEC));
  UniqueFd file(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  if (!dev.valid() || !file.valid() || ::ioctl(dev.get(), LOOP_SET_FD, file.get()) != 0) return;
  // loop_ is set as soon as the image is attached, so the destructor detaches it even when a later
  // step fails.
  loop_ = std::move(dev);
  struct stat st;
  // The new node takes the loop device's numbers from st_rdev.
  if (::stat(loop.c_str(), &st) != 0 || ::mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev) != 0) return;
  // A node on a file system mounted without devices cannot be opened.
  if (!UniqueFd(::open(node.c_str(), O_RDONLY | O_CLOEXEC)).valid()) return;
  path_ = node;
}

BlockDevice::~BlockDevice() {
  if (loop_.valid()) ::ioctl(loop_.get(), LOOP_CLR_FD, 0);
}

FifoWatchdog::FifoWatchdog(std::string path) : path_(std::move(path)) {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    // The predicate returns true when Finish set done_ within the 10 seconds; the guarded code
    // then finished in time.
    if (cv_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; })) return;
    struct stat st;
    // A missing path or one that is no FIFO is left alone, and fired_ stays false.
    if (::stat(path_.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    fired_ = true;
    // A reader lets a writer blocked in its open through; held until Finish,
    // the few bytes written meet no closed pipe.
    UniqueFd reader(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // A writer that opens and closes again lets a blocked reader through,
    // which then sees the end of the stream.
    while (!done_) {
      int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      // wait_for releases mu_ while it sleeps, which lets Finish set done_ and end the loop within
      // about 50 ms.
      cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; });
    }
  });
}

bool FifoWatchdog::Finish() {
  {
    std::lock_guard lock(mu_);
    // done_ is set under the mutex so the thread's predicate cannot miss it; the notify follows
    // once the lock is released.
    done_ = true;
  }
  cv_.notify_all();
  // The joinable check lets the destructor call Finish again after an explicit call.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  return fired_;
}

pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

namespace {

// Whether thread tid sleeps in the kernel in one of the calls: its state is
// S (interruptible sleep), and its syscall file names the call it is in
// ("running" or -1 while it runs or sleeps outside a call).
bool AsleepIn(pid_t tid, const std::vector<long>& calls) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream statFile(task + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // "tid (name) S ...": the name may hold anything, the state follows the
  // last ')'.
  size_t close = stat.rfind(')');
  // For "7 (a) b) S 1" the last ')' is the one before " S", and the state sits two bytes past it.
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') {
    return false;
  }
  std::ifstream syscallFile(task + "/syscall");
  long call = -1;
  // A file holding "running" fails the numeric read and counts as not asleep.
  if (!(syscallFile >> call)) return false;
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

}  // namespace

bool WaitUntilBlocked(pid_t tid, BlockedOn what) {
  std::vector<long> calls;
  if (what == BlockedOn::kLock) {
    calls = {SYS_futex};
  } else {
#ifdef SYS_poll
    calls.push_back(SYS_poll);
#endif
    calls.push_back(SYS_ppoll);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!AsleepIn(tid, calls)) {
    // The bound is 30 seconds, checked about every millisecond.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Nested("[", "]", 2, "1") gives "[[1]]".
std::string Nested(const std::string& open, const std::string& close, int levels, const std::string& inner) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

}  // namespace tarvolen::testing
