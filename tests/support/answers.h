// Keeps each answer of tovrin-ek that a test receives, in the folder that
// TOVRIN_ANSWERS names when it is set, for the check of every answer against
// its schema that runs after the tests (tests/schema/validate.py).
#pragma once

#include <string>
#include <vector>

#include "support/run.h"

namespace tovrin::test {

void keepAnswer(const std::vector<std::string>& args, const Result& result);

}  // namespace tovrin::test
