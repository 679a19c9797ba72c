// The command drivers, one per command letter, called from one table.
#pragma once

namespace vel {

using Driver = void (*)();

// The driver of a command index 0..8.
Driver driver_for(int command);

}  // namespace vel
