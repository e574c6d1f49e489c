#include "internal/client/retry.h"

#include <gtest/gtest.h>

namespace tolvane::client {
namespace {

Outcome answered(long status, std::string body = "") {
  Outcome o;
  o.answered = true;
  o.answer.status = status;
  o.errorBody = std::move(body);
  return o;
}

Outcome failed(CURLcode code) {
  Outcome o;
  o.code = code;
  o.cause = "libcurl says so";
  return o;
}

TEST(ClientRetry, AnswersAreRetriedOrEndTheCommand) {
  struct Case {
    long status;
    std::string body;
    bool retry;
    ExitCode code;
  } cases[] = {
      {408, "", true, ExitCode::Server},
      {429, "", true, ExitCode::Server},
      {500, "failed to store artifact\n", true, ExitCode::Server},
      {502, "", true, ExitCode::Server},
      {503, "", true, ExitCode::Server},
      {504, "", true, ExitCode::Server},
      {400, "missing or invalid id\n", false, ExitCode::Server},
      {400, "digest mismatch\n", false, ExitCode::Integrity},
      {401, "", false, ExitCode::Server},
      {403, "", false, ExitCode::Server},
      {404, "artifact not found\n", false, ExitCode::NotFound},
      {413, "artifact too large\n", false, ExitCode::TooLarge},
      {507, "insufficient storage\n", false, ExitCode::StoreFull},
      {501, "", false, ExitCode::Server},
      {416, "", false, ExitCode::Server},
  };
  for (const Case& c : cases) {
    Verdict v = Judge(answered(c.status, c.body));
    EXPECT_EQ(v.retry, c.retry) << c.status;
    EXPECT_EQ(v.code, c.code) << c.status;
    EXPECT_EQ(v.cause.substr(0, 3), std::to_string(c.status));
    if (!c.body.empty()) {
      EXPECT_NE(v.cause.find(c.body.substr(0, c.body.size() - 1)), std::string::npos) << v.cause;
    }
  }
  EXPECT_NE(Judge(answered(401)).cause.find("authentication"), std::string::npos);
}

TEST(ClientRetry, TransportFailuresAreRetriedUnlessTheyLast) {
  struct Case {
    CURLcode code;
    bool retry;
  } cases[] = {
      {CURLE_COULDNT_CONNECT, true},  {CURLE_RECV_ERROR, true},      {CURLE_SEND_ERROR, true},
      {CURLE_PARTIAL_FILE, true},     {CURLE_OPERATION_TIMEDOUT, true}, {CURLE_GOT_NOTHING, true},
      {CURLE_COULDNT_RESOLVE_HOST, true}, {CURLE_SSL_CONNECT_ERROR, true},
      {CURLE_PEER_FAILED_VERIFICATION, false}, {CURLE_SSL_CACERT_BADFILE, false}, {CURLE_SSL_CERTPROBLEM, false},
      {CURLE_URL_MALFORMAT, false},
  };
  for (const Case& c : cases) {
    Verdict v = Judge(failed(c.code));
    EXPECT_EQ(v.retry, c.retry) << c.code;
    EXPECT_EQ(v.code, ExitCode::Network) << c.code;
  }
  Outcome stall = failed(CURLE_ABORTED_BY_CALLBACK);
  stall.stalled = true;
  EXPECT_TRUE(Judge(stall).retry);
  EXPECT_NE(Judge(stall).cause.find("stalled"), std::string::npos);
}

TEST(ClientRetry, AnErrorAnswerCutShortIsStillTheAnswer) {
  Outcome o = answered(404, "artifact not");
  o.code = CURLE_PARTIAL_FILE;
  EXPECT_EQ(Judge(o).code, ExitCode::NotFound);
  // A success cut mid-body is a network failure.
  Outcome cut = answered(200);
  cut.code = CURLE_PARTIAL_FILE;
  EXPECT_EQ(Judge(cut).code, ExitCode::Network);
  EXPECT_TRUE(Judge(cut).retry);
}

TEST(ClientRetry, CeilingDoublesFromOneSecondToThirty) {
  const double want[] = {1, 2, 4, 8, 16, 30, 30, 30};
  for (int n = 1; n <= 8; ++n) EXPECT_EQ(Backoff::Ceiling(n), want[n - 1]) << n;
  EXPECT_EQ(Backoff::Ceiling(1000), 30);
}

TEST(ClientRetry, PausesSpreadOverTheWholeRange) {
  Backoff b(42);
  for (int n : {1, 3, 7}) {
    double low = 1e9, high = 0;
    for (int i = 0; i < 2000; ++i) {
      double p = b.Pause(n);
      ASSERT_GE(p, 0);
      ASSERT_LE(p, Backoff::Ceiling(n));
      low = std::min(low, p);
      high = std::max(high, p);
    }
    // Full jitter: near zero and near the ceiling both occur.
    EXPECT_LT(low, 0.05 * Backoff::Ceiling(n)) << n;
    EXPECT_GT(high, 0.95 * Backoff::Ceiling(n)) << n;
  }
}

}  // namespace
}  // namespace tolvane::client
