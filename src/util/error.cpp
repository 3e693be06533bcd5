/*
 * Builds the Error values: each error shares one immutable message-and-code record, system errors
 * take their text from strerror_r, and the end-of-file error is one static value recognised by
 * pointer.
 */
#include "util/error.h"

#include <cstring>

namespace tarvolen {

namespace {

// Text of an errno value; strerror_r's GNU form may return a static string.
std::string SystemMessage(int code) {
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof(buf));
  return text;
}

}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), 0}));
}

Error Error::FromErrno(int code) {
  return Error(std::make_shared<const Rep>(Rep{SystemMessage(code), code}));
}

Error Error::EndOfFile() {
  static const Error eof = New("EOF");
  return eof;
}

bool Error::IsEndOfFile() const {
  // An Error made by New("EOF") elsewhere has its own record, so it is not end-of-file.
  return rep_ != nullptr && rep_ == EndOfFile().rep_;
}

const std::string& Error::message() const {
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

Error Error::Wrap(std::string_view prefix) const {
  std::string text(prefix);
  text += message();
  // Wrapping no error gives an error whose message is just the prefix, with code 0.
  return Error(std::make_shared<const Rep>(Rep{std::move(text), code()}));
}

Error RangeTooLarge(int64_t limit, std::string_view per) {
  // The MiB figure is rounded down: a limit of 1048575 shows 0 MiB.
  return Error::New("range too large: at most " + std::to_string(limit) + " bytes (" + std::to_string(limit >> 20) +
                    " MiB) per " + std::string(per));
}

}  // namespace tarvolen
