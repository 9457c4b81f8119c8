// Putting the ceremony clock's process-wide SNTP switch back after a test.
#pragma once

#include "qel/net/pairing/ntp.hpp"

namespace qel::test {

// Restores the switch as it was; turned to `enabled` meanwhile when that is given.
class NtpSwitchGuard {
  public:
    NtpSwitchGuard() : saved_(net::pairing::NTP_ENABLED.load()) {}
    explicit NtpSwitchGuard(bool enabled) : NtpSwitchGuard() { net::pairing::set_ntp_enabled(enabled); }
    ~NtpSwitchGuard() { net::pairing::set_ntp_enabled(saved_); }
    NtpSwitchGuard(const NtpSwitchGuard&) = delete;
    NtpSwitchGuard& operator=(const NtpSwitchGuard&) = delete;

  private:
    bool saved_;
};

}  // namespace qel::test
