// When a pending change is confirmed and when it is rolled back, as tables of
// timed events (confirmation after 120 s, rollback 600 s after a loss).
#include <gtest/gtest.h>

#include <vector>

#include "app/change_policy.h"

namespace {

// Drives the change policy with hand-written times instead of a clock. Each table row starts a
// fresh policy, feeds it events in rising time order and compares the verdict after every one, so
// a row also pins the steps where nothing may happen. Times are written in seconds and scaled to
// nanoseconds at the call. A separate test follows the deadline the policy reports between events.
constexpr int64_t kSecond = 1'000'000'000;
// Confirmation time first, rollback window second. Both limits are inclusive: after a change at 10
// s, hearing the service at 129 s gives nothing and at 130 s confirms.
constexpr ChangeTimes kTimes{120 * kSecond, 600 * kSecond};

using E = ChangeEvent;
using V = ChangeVerdict;

struct Step {
    ChangeEvent event;
    // Absolute time on the case's own time line, not the gap since the previous step.
    int64_t atSeconds;
    ChangeVerdict verdict;
};

struct PolicyCase {
    const char* name;
    std::vector<Step> steps;
};

// Found by GoogleTest through argument-dependent lookup, so it must stay in the namespace of
// PolicyCase; otherwise a failing case would no longer be printed by its name.
void PrintTo(const PolicyCase& c, std::ostream* os)
{
    *os << c.name;
}

class ChangePolicyTable : public ::testing::TestWithParam<PolicyCase> {};

// The policy carries its state from step to step, and EXPECT_EQ lets the run go on after a
// mismatch. One wrong verdict can therefore cause later ones; read the lowest failing step first.
TEST_P(ChangePolicyTable, GivesTheVerdictOfEachStep)
{
    ChangePolicy policy;
    const std::vector<Step>& steps = GetParam().steps;
    for (size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(stepChangePolicy(&policy, steps[i].event, steps[i].atSeconds * kSecond, kTimes),
                  steps[i].verdict)
            << "step " << i;
}

// Which moment each limit counts from shows in the numbers. The rollback window runs from the
// first loss: losses at 5, 210 and 310 s still roll back at 605 s. After a restart at 0 s it runs
// from the restart, so a loss at 10 s rolls back at 600 s, not 610 s. The confirmation time starts
// again at a reconnection (100 s, confirmed at 220 s) and at a second change (50 s, confirmed at
// 170 s).
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangePolicyTable,
    ::testing::Values(
        PolicyCase{"a change that keeps the cloud is confirmed once heard after the confirmation time",
                   {{E::Connected, 0, V::None},
                    {E::Change, 10, V::None},
                    {E::Heard, 60, V::None},
                    {E::Heard, 129, V::None},
                    {E::Heard, 130, V::Confirm},
                    {E::Heard, 400, V::None}}},
        PolicyCase{"a cut-off rolls back once the window has passed, once",
                   {{E::Connected, 0, V::None},
                    {E::Change, 10, V::None},
                    {E::Lost, 15, V::None},
                    {E::Lost, 25, V::None},
                    {E::Tick, 614, V::None},
                    {E::Tick, 615, V::RollBack},
                    {E::Tick, 700, V::None},
                    {E::RolledBack, 701, V::None},
                    {E::Tick, 2000, V::None}}},
        PolicyCase{"a drop after the confirmation rolls nothing back",
                   {{E::Connected, 0, V::None},
                    {E::Change, 0, V::None},
                    {E::Heard, 120, V::Confirm},
                    {E::Lost, 130, V::None},
                    {E::Tick, 800, V::None}}},
        PolicyCase{"a connection that comes back and stays confirms",
                   {{E::Connected, 0, V::None},
                    {E::Change, 0, V::None},
                    {E::Lost, 5, V::None},
                    {E::Connected, 100, V::None},
                    {E::Heard, 150, V::None},
                    {E::Heard, 220, V::Confirm},
                    {E::Tick, 700, V::None}}},
        PolicyCase{"a link that keeps falling does not restart the window",
                   {{E::Connected, 0, V::None},
                    {E::Change, 0, V::None},
                    {E::Lost, 5, V::None},
                    {E::Connected, 100, V::None},
                    {E::Heard, 200, V::None},
                    {E::Lost, 210, V::None},
                    {E::Connected, 300, V::None},
                    {E::Lost, 310, V::None},
                    {E::Tick, 604, V::None},
                    {E::Tick, 605, V::RollBack}}},
        PolicyCase{"no rollback while connected, but one at the next loss after the window",
                   {{E::Connected, 0, V::None},
                    {E::Change, 0, V::None},
                    {E::Lost, 5, V::None},
                    {E::Connected, 590, V::None},
                    {E::Tick, 605, V::None},
                    {E::Lost, 650, V::None},
                    {E::Tick, 651, V::RollBack}}},
        PolicyCase{"a restart inside the window still rolls back",
                   {{E::Restarted, 0, V::None},
                    {E::Lost, 10, V::None},
                    {E::Tick, 599, V::None},
                    {E::Tick, 600, V::RollBack}}},
        PolicyCase{"a restart that reconnects confirms",
                   {{E::Restarted, 0, V::None},
                    {E::Connected, 10, V::None},
                    {E::Heard, 129, V::None},
                    {E::Heard, 130, V::Confirm},
                    {E::Tick, 900, V::None}}},
        PolicyCase{"a second change joins the first and restarts the confirmation time",
                   {{E::Connected, 0, V::None},
                    {E::Change, 0, V::None},
                    {E::Change, 50, V::None},
                    {E::Heard, 130, V::None},
                    {E::Heard, 170, V::Confirm}}},
        PolicyCase{"a change while the rollback is on its way is undone with it",
                   {{E::Connected, 0, V::None},
                    {E::Change, 0, V::None},
                    {E::Lost, 1, V::None},
                    {E::Tick, 601, V::RollBack},
                    {E::Change, 602, V::None},
                    {E::RolledBack, 603, V::None},
                    {E::Tick, 2000, V::None},
                    {E::Connected, 2001, V::None},
                    {E::Heard, 2200, V::None}}},
        PolicyCase{"nothing pending: no verdict ever",
                   {{E::Connected, 0, V::None},
                    {E::Heard, 500, V::None},
                    {E::Lost, 501, V::None},
                    {E::Tick, 5000, V::None}}}));

// Only a rollback has a deadline; -1 stands for none, both with nothing pending and while a
// confirmation is awaited.
TEST(ChangePolicy, TheOwnerSleepsUntilTheRollbackOrForAnEvent)
{
    ChangePolicy policy;
    EXPECT_EQ(nextChangeDeadline(policy, kTimes), -1);
    stepChangePolicy(&policy, E::Connected, 0, kTimes);
    // Set apart from the loss at 20 s, so that the deadline shows which of the two it counts from:
    // 20 + 600 = 620 s, where counting from the change would give 610 s.
    stepChangePolicy(&policy, E::Change, 10 * kSecond, kTimes);
    EXPECT_EQ(nextChangeDeadline(policy, kTimes), -1) << "confirming waits for the service to speak";
    stepChangePolicy(&policy, E::Lost, 20 * kSecond, kTimes);
    EXPECT_EQ(nextChangeDeadline(policy, kTimes), 620 * kSecond);
    // A tick exactly at the deadline is enough to start the rollback, and the deadline must then
    // go, or it would lie in the past from here on.
    stepChangePolicy(&policy, E::Tick, 620 * kSecond, kTimes);
    EXPECT_EQ(nextChangeDeadline(policy, kTimes), -1) << "the rollback is under way";
}

}  // namespace
