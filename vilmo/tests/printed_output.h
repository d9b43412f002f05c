// Standard output (std::cout) for the lifetime of an object: what was written, from any
// thread, and how often it was flushed. It can be read while it still collects, so a case can
// wait for a line that work on another thread prints.
#pragma once

#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

namespace vilmo_test {

class PrintedOutput : public std::streambuf {
 public:
  PrintedOutput() : saved_(std::cout.rdbuf(this)) {}
  ~PrintedOutput() override { std::cout.rdbuf(saved_); }
  PrintedOutput(const PrintedOutput&) = delete;
  PrintedOutput& operator=(const PrintedOutput&) = delete;

  std::string str() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  int flushes() const {
    std::lock_guard lock(mutex_);
    return flushes_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      std::lock_guard lock(mutex_);
      text_.push_back(traits_type::to_char_type(c));
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    std::lock_guard lock(mutex_);
    text_.append(text, static_cast<std::size_t>(count));
    return count;
  }
  int sync() override {
    std::lock_guard lock(mutex_);
    ++flushes_;
    return 0;
  }

 private:
  std::streambuf* saved_;
  mutable std::mutex mutex_;
  std::string text_;
  int flushes_ = 0;
};

}  // namespace vilmo_test
