#include "tovi/service/transient_retry.h"

#include <gtest/gtest.h>

#include <vector>

#include "tovi/os/fake/fake_clock.h"

namespace tovi::service {
namespace {

using namespace std::chrono_literals;

struct RetryCase {
  const char* name;
  std::vector<os::WinError> answers;  // the last one repeats
  std::chrono::milliseconds limit;
  os::WinError result;
  int tries;
  std::chrono::milliseconds slept;
};

void PrintTo(const RetryCase& c, std::ostream* os) {
  *os << c.name;
}

class TransientRetryTest : public ::testing::TestWithParam<RetryCase> {};

TEST_P(TransientRetryTest, RepeatsTransientAnswersUntilTheDeadline) {
  const RetryCase& c = GetParam();
  os::fake::FakeClock clock;
  int tries = 0;
  const os::WinError result = TransientRetry(clock, c.limit).Run([&] {
    const std::size_t at = std::min<std::size_t>(tries, c.answers.size() - 1);
    ++tries;
    return c.answers[at];
  });
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(tries, c.tries);
  EXPECT_EQ(clock.Slept(), c.slept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransientRetryTest,
    ::testing::Values(
        // Succeeds on the third try after two short sleeps.
        RetryCase{"ThirdTrySucceeds", {170, 1237, 0}, 3000ms, 0, 3, 200ms},
        // Runs out at exactly its deadline: tries at 0, 100, ..., 3000 ms.
        RetryCase{"RunsOutAtItsDeadline", {1168}, 3000ms, 1168, 31, 3000ms},
        RetryCase{"RunsOutAtALongerDeadline", {21}, 5000ms, 21, 51, 5000ms},
        // The last sleep is only the rest of the time.
        RetryCase{"LastSleepIsTheRest", {1167}, 250ms, 1167, 4, 250ms},
        // Every transient code is retried; other answers end at once.
        RetryCase{"EveryTransientCode", {2, 21, 170, 1167, 1168, 1237, 5}, 3000ms, 5, 7, 600ms},
        RetryCase{"AlreadyExistsEnds", {5010}, 3000ms, 5010, 1, 0ms},
        RetryCase{"ExitOneEnds", {1}, 3000ms, 1, 1, 0ms},
        RetryCase{"SuccessEnds", {0}, 3000ms, 0, 1, 0ms}));

}  // namespace
}  // namespace tovi::service
