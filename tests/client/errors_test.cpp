/*
 * Checks which client errors are permanent and what their texts say. Errors are built as typed
 * records or plain text, partly wrapped in further context, and then put to IsPermanentError,
 * IsClosedNetwork or util::As, which have to find the cause beneath the wrapping or in the text.
 */
#include "client/errors.h"

#include <gtest/gtest.h>

#include "api/server_error.h"
#include "api/validation_error.h"
#include "session/errors.h"

namespace vorn::client {
namespace {

// The description is the same for each code, so only the code can decide the outcome.
util::Error Service(std::string code) {
  api::ServerError e;
  e.ErrorCode = std::move(code);
  e.ErrorDescription = "refused";
  return util::Error::Of(e);
}

// Codes are matched with their exact case: "NotFound" is permanent, "notfound" is not. A bare
// Conflict is not permanent either, but the same code inside ErrTunnelAlreadyActive is.
TEST(ClientErrorsTest, PermanenceLooksThroughWrapping) {
  api::ValidationError invalid;
  invalid.ErrorCode = "BadRequest";
  struct Case {
    std::string name;
    util::Error err;
    bool permanent;
  } cases[] = {
      {"unauthorized", Service("Unauthorized"), true},
      {"wrapped upgrade",
       util::Error::Wrap("Failed to get connection settings", Service("UpgradeRequired")), true},
      {"not found", Service("NotFound"), true},
      {"forbidden", Service("Forbidden"), true},
      {"bad request", Service("BadRequest"), true},
      {"payment", Service("PaymentRequired"), true},
      {"validation", util::Error::Wrap("x", util::Error::Of(invalid)), true},
      {"internal", Service("InternalServerError"), false},
      {"conflict", Service("Conflict"), false},
      {"lower case", Service("notfound"), false},
      {"already active",
       util::Error::Wrap(
           "x", ErrTunnelAlreadyActive(api::ServerError{"Conflict", "Tunnel already active"})),
       true},
      {"session expired", util::Error::Wrap("refresh", session::ErrSessionExpired()), true},
      {"keepalive", ErrKeepAliveTimeout(), false},
      {"network", util::Error("dial tcp 127.0.0.1:1: connect: connection refused"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPermanentError(c.err), c.permanent) << c.name;
}

TEST(ClientErrorsTest, TunnelAlreadyActiveNamesTheRequestWhenKnown) {
  api::ServerError se{"Conflict", "Tunnel already active"};
  const std::string sentence =
      "Tunnel already active. Stop the existing session or use another domain/subdomain/endpoint "
      "before starting a new tunnel.";
  EXPECT_EQ(ErrTunnelAlreadyActive(se).Text(), sentence);
  // The request ID adds a second line to the text; without one, as above, the sentence stands
  // alone.
  se.RequestID = "req-7";
  util::Error err = ErrTunnelAlreadyActive(se);
  EXPECT_EQ(err.Text(), sentence + "\n  Request ID: req-7");
  ASSERT_NE(util::As<TunnelAlreadyActiveError>(err), nullptr);
  EXPECT_EQ(util::As<TunnelAlreadyActiveError>(err)->server, se);
  // IsPermanentError answers true for this same kind of error, so callers that ask the record
  // directly get a different result.
  EXPECT_FALSE(util::As<TunnelAlreadyActiveError>(err)->IsPermanent());  // the record's own answer
}

TEST(ClientErrorsTest, FixedTexts) {
  EXPECT_EQ(ErrTimedOut().Text(), "Timed out");
  EXPECT_EQ(ErrKeepAliveTimeout().Text(), "Keepalive timeout");
  EXPECT_EQ(ErrSessionReplaced().Text(), "login session was replaced by a new one");
  util::Error closed("read tcp 127.0.0.1:1->127.0.0.1:2: use of closed network connection");
  // The error is built from bare text here, so the wording alone has to identify it. A null
  // pointer counts as no such error.
  EXPECT_TRUE(IsClosedNetwork(&closed));
  util::Error other("EOF");
  EXPECT_FALSE(IsClosedNetwork(&other));
  EXPECT_FALSE(IsClosedNetwork(nullptr));
}

}  // namespace
}  // namespace vorn::client
