// Page calls run on worker threads of their own: operations overlap while the
// open document is replaced. Run under the sanitizer build, these tests catch
// use of a freed document and races on the document slot.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "app/app.h"
#include "app_fixture.h"

namespace tarvolen {
namespace {

using testing::WriteFile;

class AppConcurrencyTest : public testing::AppFixture {};

TEST_F(AppConcurrencyTest, OperationsOverlappingReplacementsSeeOldOrNewDocument) {
  std::vector<uint8_t> big(4 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  WriteFile(files_.File("a.bin"), big);
  WriteFile(files_.File("b.bin"), "small file");
  shell_->SetDialogHook([&](const std::string&) { shell_->QueueAnswer(files_.File("out.bin")); });

  const std::string ebadf = std::strerror(EBADF);
  const std::set<std::string> acceptable{"no active document", "EOF", ebadf,
                                         "failed to read document: " + ebadf};
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0}, succeeded{0};
  auto check = [&](const Error& err) {
    if (!err) {
      ++succeeded;
    } else if (!acceptable.count(err.message())) {
      ADD_FAILURE() << "unexpected error: " << err.message();
      ++unexpected;
    }
  };

  std::vector<std::thread> workers;
  workers.emplace_back([&] {
    for (int i = 0; i < 60; ++i) {
      (void)app_.OpenFileAtPath(files_.File("a.bin"));
      std::this_thread::yield();
      app_.CreateNewFile();
      (void)app_.OpenFileAtPath(files_.File(i % 2 ? "b.bin" : "a.bin"));
      (void)app_.CloseActiveFile();
    }
    stop = true;
  });
  workers.emplace_back([&] {
    while (!stop) check(app_.ReadRange(0, int64_t{1} << 40).error());
  });
  workers.emplace_back([&] {
    while (!stop) check(app_.ReadRange(1 << 20, 1 << 20).error());
  });
  workers.emplace_back([&] {
    while (!stop) {
      check(app_.Edit(3, 2, "ff").error());
      (void)app_.Undo();
      (void)app_.Redo();
      DocStatus s = app_.GetStatus();
      if (s.HasActive && s.FileName.empty()) {
        ADD_FAILURE() << "an active document without a name";
        ++unexpected;
      }
    }
  });
  workers.emplace_back([&] {
    while (!stop) check(app_.SaveSelectionToFile(0, 3 << 20).error());
  });
  workers.emplace_back([&] {
    // Long searches: the pattern never occurs, so each one reads everything.
    while (!stop) {
      check(app_.SearchAll("01 02 03 05", true, 0).error());
      check(app_.Search("01020305", true, 0, true).error());
      (void)app_.Inspect(1 << 20);
    }
  });
  workers.emplace_back([&] {
    while (!stop) {
      (void)app_.GetLabels();
      check(app_.SaveLabels(std::vector<Label>()));
    }
  });
  for (auto& t : workers) t.join();
  EXPECT_EQ(unexpected, 0);
  EXPECT_GT(succeeded, 0);
}

TEST_F(AppConcurrencyTest, AReplacedDocumentLivesExactlyAsLongAsItsLastHolder) {
  WriteFile(files_.File("a.bin"), "aaaa");
  ASSERT_TRUE(app_.OpenFileAtPath(files_.File("a.bin")).ok());
  std::weak_ptr<Document> watch = app_.activeDocument();

  // An export holds the document across its dialog; meanwhile the document
  // is replaced from another thread.
  std::atomic<bool> inDialog{false}, replaced{false};
  shell_->SetDialogHook([&](const std::string&) {
    inDialog = true;
    while (!replaced) std::this_thread::yield();
  });
  shell_->QueueAnswer(files_.File("out.bin"));
  std::thread exporter([&] {
    auto got = app_.SaveSelectionToFile(0, 4);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), std::string("failed to read document: ") + std::strerror(EBADF));
  });
  while (!inDialog) std::this_thread::yield();
  app_.CreateNewFile();
  EXPECT_FALSE(watch.expired()) << "destroyed while an operation holds it";
  replaced = true;
  exporter.join();
  EXPECT_TRUE(watch.expired()) << "kept alive after every holder returned";
}

}  // namespace
}  // namespace tarvolen
