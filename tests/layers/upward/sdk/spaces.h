// clang-format off
// Spaces wherever the preprocessor allows them.
  #  include   "app/handlers.h"
