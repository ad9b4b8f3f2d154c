#pragma once
// The token calls: revalidation of a connector token, sign-in with e-mail and password, and the
// renewal of a session token every 12 hours.
#include <string>

#include "connector/support/error.hpp"

namespace connector::core {

/// Asks the backend for the group of the stored connector token and stores it.
Result<void> revalidateConnectorToken();

/// What the backend says of a connector token (POST "/api/connector/validate-token").
struct TokenValidation {
  bool valid = false;
  std::string group_id, client_id, group_name, token_id, connector_name;
  std::string body;  // the reply's text
};
/// Sends the validation call for `token`. Errors: "erro ao conectar ao backend: %v" (transport),
/// "token inválido: %s" (status other than 200, status attached), "erro ao decodificar resposta: %v".
/// A reply whose `valid` is false is returned as it is: the caller decides.
Result<TokenValidation> validateConnectorToken(const std::string& token);

/// Signs in; on success stores the session token and the account's group and sets the current
/// IDs from them. While a connector token is held only the session token is stored: the agent
/// stays in the connector token's group, and an account of another group is refused with
/// ErrAccountOfOtherGroup (nothing stored).
Result<void> loginToBackend(const std::string& email, const std::string& password);

/// The sign-in of an account of another group than the connector token held (status 403); test
/// with Error::Is.
const Error& ErrAccountOfOtherGroup();

/// One renewal of the session token (nothing to do while a connector token is held).
Result<void> refreshToken();

/// Renews the session token every Timings::token_renewal_interval, retrying failures every
/// Timings::token_renewal_retry. Never returns while the process lives (tests end it with
/// StopBackgroundLoops), except that it returns at once when the renewal loop runs already: one
/// loop renews, however many sign-ins start it.
void tokenRenewalLoop();

}  // namespace connector::core
