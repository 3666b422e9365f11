// GNUstep's headers include this header of libobjc2 when blocks are on; with
// Debian's GNU runtime, libBlocksRuntime's own header serves instead.
#pragma once
#include <Block.h>
