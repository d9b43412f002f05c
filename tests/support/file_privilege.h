// WithoutFileReadPrivilege: takes from the calling thread, while it lives, the privilege that
// lets root read, write and list anything, so that a file's permission bits bite whoever runs
// the tests. Capabilities belong to one thread: the others keep theirs.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace testing_support {

class WithoutFileReadPrivilege {
 public:
  WithoutFileReadPrivilege() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) {
      ADD_FAILURE() << "cannot read the thread's capabilities";
      return;
    }
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    if (!active_) ADD_FAILURE() << "cannot lower the thread's capabilities";
  }
  ~WithoutFileReadPrivilege() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }
  WithoutFileReadPrivilege(const WithoutFileReadPrivilege&) = delete;
  WithoutFileReadPrivilege& operator=(const WithoutFileReadPrivilege&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool active_ = false;
};

}  // namespace testing_support
