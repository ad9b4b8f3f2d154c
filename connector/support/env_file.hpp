#pragma once
// The ".env" file: NAME=VALUE lines loaded into the process environment at start-up.
#include <string>

namespace connector {

/// Loads `path` into the environment. A variable already set keeps its value. Blank lines and
/// lines starting with "#" are skipped; an "export " prefix is allowed; a value in single or double
/// quotes loses its quotes (double-quoted values also take \n escapes) and may be followed by a
/// "#" comment; an unquoted value ends at " #". A missing or unreadable file is ignored. Returns the
/// number of variables set.
int LoadEnvFile(const std::string& path);

}  // namespace connector
