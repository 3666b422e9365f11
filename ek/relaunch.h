#pragma once

namespace ek {

// Replaces the process image, once, by the same executable started with
// responsibility for its privacy permissions disclaimed; returns when that
// is not possible or already done.
void disclaimResponsibility();

}  // namespace ek
