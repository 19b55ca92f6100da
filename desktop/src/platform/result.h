#pragma once

// The desktop program names the repository's result type without its namespace.

#include "tessra/result.h"

namespace fernwick {

using tessra::BadResultAccess;
using tessra::Result;
using tessra::Unexpected;

} // namespace fernwick
