#pragma once
// Which Host header values the local server answers. It listens on every interface (the backend's
// containers call back), so a web page of any site could reach it through a name of its own that
// resolves to this machine (DNS rebinding); checking the name the request was sent to stops that.
#include <string>
#include <string_view>
#include <vector>

namespace connector::console {

/// True for an IP literal (IPv6 in brackets), "localhost", or one of `names`, each with or without
/// a port. Names compare without regard to case; one trailing dot is ignored. An absent Host
/// (empty) passes: browsers always send one, so only other clients leave it out.
bool IsOwnHost(std::string_view host, const std::vector<std::string>& names);

/// The names this machine answers to besides IP literals and "localhost": its host name and
/// CALLBACK_HOST (without a port).
std::vector<std::string> OwnHostNames();

}  // namespace connector::console
