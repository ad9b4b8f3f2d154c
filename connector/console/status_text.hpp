#pragma once
// Reason phrases of HTTP status codes, as the status line and redirect bodies carry them.
#include "connector/support/http_status.hpp"

namespace connector::console {

using http::StatusText;

}  // namespace connector::console
