#include "app/startup.h"

namespace vanto {
int VantoMain(int, char**) { return 2; }
int LoadSettings(Session&) { return 0; }
int StartWinsock(Session&) { return 1; }
}  // namespace vanto
