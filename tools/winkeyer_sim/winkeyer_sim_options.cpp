/*
 * Copies the simulator options that shape buffering, keying and echo into the model's own struct,
 * by value.
 */
#include "tools/winkeyer_sim/winkeyer_sim_options.h"

namespace tonebridge {

WinKeyerModelOptions ModelOptionsOf(const WinKeyerSimOptions& options) {
  WinKeyerModelOptions model;
  model.buffer_size = options.buffer_size;
  model.time_scale = options.time_scale;
  model.wpm = options.wpm;
  model.echo = options.echo;
  model.echo_at_start = options.echo_at_start;
  model.stays_in_host_mode = options.stays_in_host_mode;
  model.sticky_xoff = options.sticky_xoff;
  model.sticky_buffered_speed = options.sticky_buffered_speed;
  model.buffer_outlives_host = options.buffer_outlives_host;
  model.knob = options.knob;
  // A field not assigned above keeps the model's default, without any error; `unresponsive`
  // reaches the model later, as a hold set by ApplyHoldLocked().
  return model;
}

}  // namespace tonebridge
