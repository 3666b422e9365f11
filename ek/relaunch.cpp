#include "ek/relaunch.h"

namespace ek {

void disclaimResponsibility() {}

}  // namespace ek
