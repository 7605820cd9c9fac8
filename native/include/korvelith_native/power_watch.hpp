#pragma once

// The battery and lid state of the machine, from the power daemon on the system bus
// (UPower's OnBattery and LidIsClosed), followed through its change signals and the
// login manager's sleep and wake signal.

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace korvelith_native {

class PowerWatch {
 public:
  virtual ~PowerWatch() = default;  // stops the watch and waits for its thread
};

using PowerCallback = std::function<void(bool on_battery, bool lid_closed)>;

// Starts the watch on its own thread, "korvelith-power", which makes every call of
// `callback`: once at start and after every change of the power source or the lid and
// every preparation for sleep and wake, each time with the current values. Fails, with
// the reason, when the system bus or the power daemon cannot be reached.
std::expected<std::unique_ptr<PowerWatch>, std::string> watch_power(PowerCallback callback);

}  // namespace korvelith_native
