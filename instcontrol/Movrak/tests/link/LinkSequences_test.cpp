// Generated sequences of connection-manager and instrument faults against the link, with
// its invariants checked after every step (see LinkSequence.h), and the replays of the
// sequences that broke them.
//
// ZEVA_LINK_SEQ_SEEDS, ZEVA_LINK_SEQ_STEPS and ZEVA_LINK_SEQ_SECONDS choose other seeds, a
// sequence's length and its time budget; ZEVA_LINK_SEQ_LOGS=<folder> keeps the link's log of
// each failed sequence; ZEVA_LINK_SEQ_SHRINK=<seconds> looks for a shorter replay of its first
// broken invariant; ZEVA_LINK_SEQ_VERBOSE=1 prints the steps of sequences that pass too.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LinkFixture.h"
#include "LinkSequence.h"
#include "LinkWorld.h"
#include "link/BroklaClient.h"
#include "link/LanComm.h"
#include "testsupport/TestEnv.h"

namespace {

// The seeds CI runs, 15 s of steps each, chosen from many so that between them they meet, in little
// time, whole episodes with the parties beside the command threads: a run that the instrument
// restarts in, and two users' runs; two downloads at once, and one onto a new port (32); an
// initialisation during a failing command with a client polling after it, and a client polling
// through the rest a failed connect began; the data reader while another application holds the lock
// and after it gave it back; manager restarts while another application asks for the lock, keeping
// our lock and forgetting it, and our initialisation refused while the other holds it; a manager back
// that answers later than any short wait of the link's; a restarted manager that confirms the lock
// after more than half a command's time-out while the command waits at the gate; a manager without
// the instrument's status, with status passes while a command waits for its reply and during the rest
// after the instrument went away; and in each, a heal and initialisation, and the close (a relinker
// left running shows as a thread). A manager back without the instrument, and one listing the serial
// number twice, are the replays'. Only seeds divisible by 3 play the scanner's own episodes: restarts
// of the idle scanner's second instrument, which has no serial number, with another such
// instrument's reboot told meanwhile (9 twice announced and once announced late; 66 twice, announced
// late); a command held across a drop is a replay's. Every seed draws the restart's episodes on the channel
// too: unannounced restarts, refused and failing initialisations, unblocked commands, a run's command lost
// with its connection, a second request during the initialisation that takes a restart up, a late
// announcement and one before the question's answer, a download while a restart is held (8, 10, 37, 56, 115,
// 182); all but 9 meet several. And the channel's own: a download and the commands after it (9), the channel
// closed and opened again (32, 37, 56, 90, 182), a second channel of this process, both commanding at once
// and the lock a manager started again gave another application lost for both (37, 182), a connection
// reset found at a command's send while the instrument kept its set-up (8, 37, 56, 66, 90) or restarted
// (8, 32, 66, 182), a serial number that appears at an address of the instrument's own, vanishes there
// while a restart is held, and another one there (32, 66), each of them also a replay below, as is a
// serial number that vanishes at the instrument's address. The restart's episodes around an
// initialisation that does not finish while the question is due, and the serial number's episodes
// drawn once more, are drawn only in seeds from 1000 on (scripts/link-sequences'), so that the seeds
// below keep their sequences: 1019 meets one (a reboot announced during an initialisation's step that
// fails, asked about by the next command), beside a second channel, the serial number appearing at an
// address of its own, and most of the restart's episodes on the channel; the replays below play the
// others.
// The replays below meet the rest of the link's faults.
// Sequences drawn from a seed change whenever the generator does: then choose again.
const std::vector<std::uint32_t> kSeeds = {2, 4, 8, 9, 10, 32, 37, 56, 66, 90, 101, 115, 164, 182, 1019};

const linkseq::Settings& settings() {
  static const linkseq::Settings s = linkseq::Settings::fromEnvironment(kSeeds, std::chrono::seconds(15));
  return s;
}

class LinkSequenceTest : public testsupport::ZevaTest, public testing::WithParamInterface<std::uint32_t> {};

TEST_P(LinkSequenceTest, KeepsTheLinksInvariants) {
  const linkseq::Outcome o = linkseq::runSeed(GetParam(), settings(), tempDir());
  std::printf("link sequence %u: %zu steps in %.1f s, %zu invariant(s) broken\n", GetParam(), o.steps.size(),
              static_cast<double>(o.elapsed.count()) / 1000.0, o.violations.size());
  // ZEVA_LINK_SEQ_VERBOSE=1: every sequence's steps, also of those that kept the invariants.
  if (const char* verbose = std::getenv("ZEVA_LINK_SEQ_VERBOSE"); verbose && *verbose == '1' && !o.failed())
    std::printf("%s", o.report().c_str());
  if (!o.failed()) return;
  // ZEVA_LINK_SEQ_LOGS=<folder>: the link's log of a failed sequence is kept there.
  if (const char* logs = std::getenv("ZEVA_LINK_SEQ_LOGS"); logs && *logs)
    testsupport::writeFile(std::string(logs) + "/link-sequence-" + std::to_string(GetParam()) + ".log",
                           testsupport::readFile(o.log));
  std::string shorter;
  // ZEVA_LINK_SEQ_SHRINK=<seconds>: also look for a shorter replay of the first violation.
  if (const char* shrink = std::getenv("ZEVA_LINK_SEQ_SHRINK"); shrink && std::atoi(shrink) > 0) {
    const auto& first = o.violations.front();
    std::vector<std::string> upTo;
    for (int i = 0; i < first.step; ++i) upTo.push_back(o.steps[static_cast<std::size_t>(i)].text());
    const auto list = linkseq::shrink(upTo, first.kind, tempDir(), std::chrono::seconds(std::atoi(shrink)));
    shorter = "Shortest replay found for \"" + first.kind + "\":\n  {";
    for (std::size_t i = 0; i < list.size(); ++i) shorter += (i ? ", \"" : "\"") + list[i] + "\"";
    shorter += "}\n";
  }
  ADD_FAILURE() << o.report() << shorter;
}

INSTANTIATE_TEST_SUITE_P(Seeds, LinkSequenceTest, testing::ValuesIn(settings().seeds),
                         [](const testing::TestParamInfo<std::uint32_t>& info) {
                           return "seed" + std::to_string(info.param);
                         });

// A replay is a list of step texts: every step, with its number and flags, reads back as itself,
// and nothing else reads as a step.
TEST(LinkSequenceSteps, EveryStepReadsBackFromItsText) {
  using linkseq::Op;
  using linkseq::Step;
  const Step steps[] = {
      {Op::managerStart},
      {Op::managerStart, 0, true},
      {Op::managerStartSlow, 1900},
      {Op::managerStartSlow, 3500, true},
      {Op::managerStartHelloOnly, 0, true},
      {Op::managerStartSilent, 0, true},
      {Op::managerStartTurningAway, 0, true},
      {Op::managerStartListingTwice},
      {Op::managerStartUnlisted},
      {Op::instrumentGone, 0},
      {Op::instrumentGone, 1, true},
      {Op::instrumentListedAgain},
      {Op::managerRestartOtherAsks},
      {Op::managerRestartOtherAsks, 0, true},
      {Op::downloadTwice},
      {Op::download, 2, true, true},
      {Op::run, 1},
      {Op::run, 3, true},
      {Op::runEndRestart, 1, true, true},
      {Op::runEndRestart, 2, false, false},
      {Op::runEndRestart, 3, true, false},
      {Op::runEndRestart, 2, false, true},
      {Op::twoUsers, 2},
      {Op::twoUsers, 3, true},
      {Op::scanReads, 1},
      {Op::scanReads, 3, true},
      {Op::idle, 1},
      {Op::idle, 3},
      {Op::commands, 2, true},
      {Op::lateAdmission, 55},
      {Op::lateAdmission, 95, true},
      {Op::managerWithoutStatus},
      {Op::managerWithStatus},
      {Op::passesDuringCommand, 1},
      {Op::passesDuringCommand, 3},
      {Op::scannerRuns, 2},
      {Op::refusedInitAfterRestartedRun, 0, true},
      {Op::refusedInitAfterRestartedRun, 1, false},
      {Op::refusedInitAfterRestartedRun, 2, true},
      {Op::connectAfterRestartedRun},
      {Op::connectAfterRestartedRun, 0, true},
      {Op::restartDuringInit},
      {Op::restartDuringInit, 0, true},
      {Op::heldCommandAcrossDrop},
      {Op::namelessRebootBesideOpen},
      {Op::namelessRebootBesideOpen, 0, true},
      {Op::connectAfterUnwatchedRestart, 0},
      {Op::connectAfterUnwatchedRestart, 1, true},
      {Op::connectAfterUnwatchedRestart, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.text());
    const auto back = Step::parse(s.text());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->op, s.op);
    EXPECT_EQ(back->value, s.value);
    EXPECT_EQ(back->flag, s.flag);
    EXPECT_EQ(back->alongside, s.alongside);
  }
  // Each of the restart's episodes on the channel, and of the channel's own, reads back as itself,
  // not another.
  for (int i = 0; linkseq::linkRestartEpisode(i); ++i) {
    const Step s{Op::linkRestart, i};
    SCOPED_TRACE(s.text());
    const auto back = Step::parse(s.text());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->op, Op::linkRestart);
    EXPECT_EQ(back->value, i);
  }
  for (int i = 0; linkseq::linkChannelEpisode(i); ++i) {
    const Step s{Op::linkChannel, i};
    SCOPED_TRACE(s.text());
    const auto back = Step::parse(s.text());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->op, Op::linkChannel);
    EXPECT_EQ(back->value, i);
  }
  for (const char* wrong : {"manager start forgetting", "data reader reads 1 scan lines",
                            "stay idle for 2 relink pace", "run of 3 commands, the instrument rebooting",
                            "manager restarts", "run of 2 commands, its end meeting an announced restart",
                            "command admitted after 55% of its time-out", "2 status passes"})
    EXPECT_FALSE(Step::parse(wrong).has_value()) << wrong;
}

// Sequences that broke an invariant, shortened, replayed step by step.
using linkseq::Replay;

const std::vector<Replay> kReplays = linkseq::withSharedReplays({
    // A manager back after a restart but slow is never linked again, and the instrument
    // another application took there meanwhile is still driven.
    {"SlowManagerBackFromARestart",
     {"manager stop", "manager start slow 1900 forgetting every lock", "other application takes the lock",
      "commands 1"}},
    // One command met the instrument away; it is back, and the channel is opened again.
    {"ReopenAfterABlip", {"instrument drops", "commands 1", "instrument back", "reopen", "commands 1"}},
    // The same, and the instrument's reboot is announced at its old address.
    {"RebootEventAfterABlip",
     {"instrument drops", "commands 1", "instrument back", "instrument reboots", "commands 1"}},
    // Another thread's command meets the instrument restarting for its new firmware.
    {"CommandDuringAFirmwareDownload", {"download with 1 command", "commands 1"}},
    // The initialisation comes while another thread's command still tries to reconnect.
    {"InitialisationDuringAFailingReconnect",
     {"instrument drops", "initialise while 1 command runs", "instrument back", "commands 1"}},
    // The lock went to another application while the manager restarted; it gives it back.
    {"InitialisationAfterALostLock",
     {"manager stop", "manager start forgetting every lock", "other application takes the lock", "commands 1",
      "heal and check"}},
    // The lock went to another application at a new manager, and that manager went too:
    // the initialisation asks the next one, which numbers the instrument afresh.
    {"InitialisationAfterALostLockAndTheManagerGone",
     {"manager start forgetting every lock", "other application takes the lock", "commands 1", "manager stop",
      "heal and check"}},
    // The manager restarted under the open channel; nothing ran on it meanwhile.
    {"InitialisationAfterAManagerRestart",
     {"manager stop", "manager start forgetting every lock", "heal and check"}},
    // A new manager that says hello but never answers a lock request, met by the status
    // thread at its own pace.
    {"ManagerAnsweringAllButLocks",
     {"manager stop", "manager start answering all but locks forgetting every lock",
      "status thread runs 3 cycles"}},
    // The manager stops answering while the channel is linked to it.
    {"ManagerSilentWhileLinked", {"manager silent", "status pass"}},
    // Status passes while no manager runs.
    {"StatusPassesWhileTheManagerIsAway", {"manager stop", "status pass", "status pass", "status pass"}},
    // The lock went to another application, which gave it back: the link, told it lost the
    // lock, sends nothing until an initialisation takes it again.
    {"CommandAfterTheLostLockWasGivenBack",
     {"manager stop", "manager start forgetting every lock", "other application takes the lock",
      "other application gives the lock back", "commands 1"}},
    // A manager back from a restart answers later than a short wait would take: the link
    // waits for its answers, and meanwhile refuses commands (605) instead of letting them
    // through as if no manager were there.
    {"ManagerBackSlowerThanAShortWait",
     {"command time-out 6000 ms", "manager stop", "manager start slow 3500 forgetting every lock",
      "commands 1"}},
    // The status thread's pass lands as the instrument's reboot after a firmware download is
    // announced: the download still owns that reboot, and says it worked.
    {"StatusPassAtADownloadsReboot", {"download with 0 commands and a status pass at the reboot"}},
    // The instrument came back on another port while no manager ran; the next manager lists
    // it there with its serial number.
    {"RebootOntoANewPortWhileTheManagerIsAway",
     {"manager stop", "instrument reboots onto a new port", "manager start forgetting every lock",
      "commands 1", "heal and check"}},
    // The lock went to another application while the manager restarted: that application
    // drives the instrument, which serves one connection at a time.
    {"OtherApplicationDrivesTheInstrumentItTook",
     {"manager stop", "manager start forgetting every lock", "other application takes the lock", "commands 1",
      "other application uses the instrument"}},
    // A client polls an instrument that is back after a blip, as the operator's program does.
    {"PollingClientAfterABlip",
     {"instrument drops", "commands 1", "instrument back", "client polls every 300 ms"}},
    // An abort with no manager to post it to.
    {"AbortWithNoManager", {"manager stop", "abort"}},
    // A manager that drops each new client before the hello, while another application
    // takes the lock there: the relinker reached a manager, which counts no lock of ours.
    {"ManagerDroppingTheHelloWhileAnotherTakesTheLock",
     {"manager stop", "commands 1", "manager start turning clients away forgetting every lock",
      "other application takes the lock", "commands 1"}},
    // A manager that answers every status request later than the status wait: its lateness
    // is one loss, said once, however often a late reply still comes.
    {"ManagerLaterThanEveryStatusWait",
     {"command time-out 2000 ms", "manager slow 3500", "status thread runs 3 cycles"}},
    // The data reader's read after the lock went to another application (at a manager that lost
    // our lock): refused, and no connection to the instrument made for it.
    {"DataReadAfterTheLockWentToAnotherApplication",
     {"manager stop", "manager start forgetting every lock", "other application takes the lock",
      "data reader reads 1 scan line"}},
    // The data reader's reads go on as the manager restarts without our lock and another
    // application takes it: the link lets go of the instrument under the reader.
    {"DataReadUnderWayAsTheLinkLetsGo",
     {"data reader reads 3 scan lines in the background",
      "manager restarts forgetting every lock while another application asks for the lock", "join",
      "commands 1"}},
    // Another application gets the lock at once from a manager that restarted without our lock,
    // and sends a command while this process makes no call: the link lets go by itself.
    {"IdleHolderAcrossAManagerRestartThatGaveTheLockAway",
     {"manager restarts forgetting every lock while another application asks for the lock",
      "stay idle for 2 relink paces", "commands 1"}},
    // The same at a manager that keeps locks: nobody else gets ours, and the idle link takes it
    // back in time.
    {"IdleHolderAcrossAManagerRestartThatKeptTheLock",
     {"manager restarts while another application asks for the lock", "stay idle for 2 relink paces",
      "commands 1"}},
    // A manager lists another instrument with our serial number before ours.
    {"TwoListingsOfOneSerialNumber",
     {"manager stop", "manager start listing the instrument twice", "commands 1", "status pass", "initialise",
      "commands 1"}},
    // A manager back from a restart does not list the instrument: commands wait within their
    // time-out, once, and connect nothing.
    {"ManagerBackWithoutTheInstrument",
     {"command time-out 6000 ms", "manager stop", "manager start without the instrument", "commands 1",
      "data reader reads 1 scan line"}},
    // The instrument restarts during a run, and a status pass meets it: the reboot is the run's
    // until it ends, then the next status pass takes it.
    {"RebootDuringARun", {"run of 3 commands, the instrument rebooting mid-run", "commands 1"}},
    // A second download on another thread while the first waits for its reboot.
    {"SecondDownloadWhileTheFirstWaitsForItsReboot",
     {"download with a second download on another thread and a status pass at the reboot", "status pass",
      "commands 1"}},
    // An initialisation asks a silent manager for the lock it lost, gives up, and the manager
    // grants it once it answers again: that lock is counted, and the close gives it back.
    {"LockGrantedAfterItsRequestWasGivenUp",
     {"command time-out 2000 ms", "manager stop", "manager start forgetting every lock",
      "other application takes the lock", "other application gives the lock back", "manager silent",
      "initialise", "heal and check"}},
    // An initialisation while a command tries to reconnect to the instrument that dropped,
    // with the manager counting our lock; the instrument back, a client polls: the command's
    // failure, from before the initialisation, starts no rest, and the first poll gets through.
    {"StaleFailureAfterAnInitialisation",
     {"heal and check", "instrument drops", "initialise while 1 command runs", "instrument back",
      "client polls every 300 ms"}},
    // Another application got the lock from a manager that forgot ours at its restart: an
    // initialisation while it holds the lock is refused; one after it gave it back takes it.
    {"InitialisationWhileAnotherApplicationHoldsTheLock",
     {"manager restarts forgetting every lock while another application asks for the lock", "initialise",
      "other application gives the lock back", "initialise", "commands 1"}},
    // The relinker found the instrument at a new port (a restart while the manager was away),
    // and a download's status pass takes that move while the download waits for its reboot:
    // the download still gets its own reboot's event, and says it worked.
    {"DownloadAfterAMoveTheRelinkerFound",
     {"command time-out 7000 ms", "status pass", "commands 3", "instrument reboots onto a new port",
      "data reader reads 3 scan lines in the background",
      "manager restarts forgetting every lock while another application asks for the lock", "join",
      "commands 1", "manager slow 600", "manager normal", "heal and check", "reopen",
      "download with a second download on another thread and a status pass at the reboot"}},
    // A manager back from a restart answers later than any wait but its own reply time-out:
    // the relinker waits for it, however long it takes, and the lock is held again.
    {"ManagerBackSlowerThanTheRelinkersShortWaits",
     {"command time-out 20000 ms", "manager stop", "manager start slow 6000 forgetting every lock",
      "commands 1", "stay idle for 2 relink paces", "commands 1", "heal and check"}},
    // Two reboots wait, the second onto a new port, and a run's command reads the first: the
    // status pass after the run reopens the instrument where it is now.
    {"TwoRebootsWaitingForARun",
     {"command time-out 7500 ms", "commands 1 in the background", "client polls every 400 ms",
      "commands 1 in the background", "instrument reboots", "instrument reboots onto a new port",
      "initialise while 2 commands run", "commands 1", "join",
      "run of 3 commands, the instrument rebooting mid-run"}},
    // A command held at the gate while a new manager that forgot every lock is relinked: the
    // wait decides whether it may still go out, and once out at an instrument that hangs it
    // waits its whole time-out, no more.
    {"AGateWaitIsPartOfTheCommandsTimeOut",
     {"command time-out 8000 ms", "commands 1", "initialise", "instrument hangs", "status pass",
      "status pass", "manager stop", "status pass", "manager start forgetting every lock",
      "initialise while 1 command runs", "reopen", "heal and check"}},
    // A status pass the slow manager did not answer in time while another application held
    // the lock: its reply is still owed when the lock is free again, and the initialisation
    // waits for it before it asks for the lock, instead of taking the silence for a refusal.
    {"AnInitialisationWaitsForTheReplyASlowManagerOwes",
     {"command time-out 2500 ms", "manager slow 3500", "manager stop", "manager start forgetting every lock",
      "other application takes the lock", "other application uses the instrument",
      "other application gives the lock back", "heal and check"}},
    // A scan-data read held at the gate while a manager back from a restart is relinked: the
    // wait is part of the read's time-out.
    {"AGateWaitIsPartOfTheDataReadsTimeOut",
     {"manager stop", "status pass", "manager start", "data reader reads 1 scan line"}},
    // A reboot onto a new port, read by a command during the rest, waits for a status pass
    // while a new manager numbers the instrument afresh and another application takes the
    // lock, uses it and gives it back: the pass that takes the reboot keeps the new manager's
    // number, so the initialisation asks that manager for the lock by it.
    {"ARebootTakenUpAfterANewManagerNumberedTheInstrument",
     {"instrument reboots onto a new port", "commands 1", "commands 1", "manager stop",
      "manager start forgetting every lock", "other application takes the lock",
      "other application uses the instrument", "other application gives the lock back", "heal and check"}},
    // Two users of the scanner in this process: the first's run holds the instrument from the
    // second (its run start, initialisation and download get 634; its end of the run ends
    // nothing) until the first ends it, or is released mid-run.
    {"TwoUsersEachEndsOnlyItsOwnRun", {"two users, the first running 2 commands", "commands 1"}},
    {"TwoUsersTheFirstReleasedMidRun",
     {"two users, the first running 3 commands and released mid-run", "initialise", "commands 1"}},
    // A run meets a restart: after it ends, nothing but the reopen and the initialisation
    // reaches the instrument (the end-of-run commands get 660), then two users.
    {"NothingButTheInitialisationReachesTheInstrumentARunRestarted",
     {"run of 2 commands, the instrument rebooting mid-run",
      "two users, the first running 2 commands and released mid-run", "commands 1"}},
    // A reboot onto a new port no status pass took up is taken by a run as its own, also by the
    // second user's run after its initialisation: a client polling after it gets 660 until an
    // initialisation, as the link holds the restart.
    {"ARebootNoStatusPassTookUpIsHeldAfterTwoUsersRuns",
     {"command time-out 4000 ms", "instrument reboots onto a new port",
      "two users, the first running 3 commands and released mid-run", "instrument drops", "commands 1",
      "instrument back", "client polls every 800 ms", "initialise", "commands 1"}},
    // A restarted manager confirms the lock late, while a command waits at the gate: after
    // more than half its time-out the command is not sent (603, nothing sent), and one that goes
    // out has its whole time-out for a reply the instrument gives late.
    {"ACommandAdmittedLateGoesOutWithHalfItsTimeOutLeftOrNotAtAll",
     {"command time-out 2000 ms", "command admitted after 75% of its time-out, answered within it",
      "command admitted after 95% of its time-out, answered after it",
      "command admitted after 40% of its time-out, answered within it", "commands 1"}},
    // A manager without the instrument's status: status passes (without the command mutex)
    // reconnect the instrument themselves, but not under a command that waits for its reply.
    {"StatusPassesLeaveTheConnectionOfACommandWaitingForItsReply",
     {"manager without the instrument's status", "3 status passes while a command waits for its reply",
      "commands 1"}},
    // ... nor during the rest after the instrument went away, before and after it is back.
    {"AStatusPassAtAManagerWithoutStatusConnectsNotDuringARest",
     {"manager without the instrument's status", "instrument drops", "commands 1", "status pass",
      "instrument back", "status pass", "client polls every 300 ms"}},
    // A run whose end meets a restart of the instrument: under its data flush or under its last
    // command waiting for its answer, announced or not. No step of the end that met it reports
    // success; an announced one is the run's (660 until an initialisation), the first status pass
    // after the run takes the reboot, and an initialisation recovers.
    {"RunEndMeetsAnAnnouncedRestartAtItsFlush",
     {"run of 2 commands, its end meeting an announced restart at its data flush", "commands 1"}},
    {"RunEndMeetsAnAnnouncedRestartAtItsLastCommand",
     {"run of 2 commands, its end meeting an announced restart at its last command", "commands 1"}},
    {"RunEndMeetsAnUnannouncedRestartAtItsFlush",
     {"run of 1 command, its end meeting an unannounced restart at its data flush", "commands 1"}},
    {"RunEndMeetsAnUnannouncedRestartAtItsLastCommand",
     {"run of 1 command, its end meeting an unannounced restart at its last command", "commands 1"}},
    // Runs begun and ended through the scanner's run hook by two users: a start refused because
    // the other's run or another operation holds the instrument is an error and sends nothing.
    {"RunStartsThroughTheScannersEntry", {"two users' runs of 2 commands through the scanner's entry"}},
    // The service interface's calls after a restart while the manager has no status of the
    // instrument: the peek among them is refused as not ready (588), which is no lock-out.
    {"TheServiceCallsAfterARestartWithoutTheInstrumentsStatus",
     {"manager without the instrument's status",
      "the service interface's calls after an announced restart of the idle scanner's instrument, then a "
      "download"}},
    // ... and through each user's own automation object on the process's shared scanner.
    {"RunStartsThroughTheAutomationObjects",
     {"two users' runs of 2 commands through their automation objects", "commands 1"}},
    // A run met a restart; the initialisation after it is refused before its steps: the restart is
    // still held, and the next run may not drive the instrument until an initialisation ran all its
    // steps.
    {"AnInitialisationRefusedBeforeItsStepsLeavesTheRestartHeld",
     {"initialisation refused (the manager not listing the instrument) after a run met an announced restart, "
      "then a run"}},
    {"AnInitialisationRefusedForTheLockLeavesTheRestartHeld",
     {"initialisation refused (another application holding the lock) after a run met an unannounced restart, "
      "then a run"}},
    {"AnInitialisationRefusedByASilentManagerLeavesTheRestartHeld",
     {"initialisation refused (the manager silent) after a run met an announced restart, then a run"}},
    // ... and so does one that fails in its steps (the instrument refuses its fast stage's motor).
    // Another user's download during a run, on a channel whose open failed: refused as not open.
    {"ADownloadDuringAnotherUsersRunOnAChannelNotOpen",
     {"instrument drops", "close and open", "instrument back", "two users, the first running 2 commands"}},
    {"AnInitialisationFailingInItsStepsLeavesTheRestartHeld",
     {"initialisation refused (a step failing) after a run met an unannounced restart, then a run"}},
    // After a run met a restart, a Connect opens the restarted instrument and leaves it waiting for
    // its initialisation; the scanner's second instrument is untouched by it.
    {"AConnectAfterARestartOpensItAndAnotherInstrumentIsUntouched",
     {"disconnect and connect after a run met a restart, the second instrument connected before"}},
    // An initialisation a restart crosses never says it set the instrument up.
    {"ARestartDuringAnInitialisationFailsIt", {"restart during an initialisation, announced"}},
    {"AnUnannouncedRestartDuringAnInitialisationFailsIt", {"restart during an initialisation, unannounced"}},
    // ... also when only the finish can tell: the instrument restarted as it answered the last step.
    {"ARestartAsTheLastStepAnswersFailsTheInitialisation",
     {"restart as an initialisation's last step answers, announced before the answer"}},
    // A command outside a run whose reply the instrument held as it dropped: no success, and a
    // client that keeps polling reaches it again without an initialisation.
    {"ACommandHeldAcrossADropOutsideARun",
     {"command whose reply the instrument holds while it drops and comes back"}},
    // The lock was lost to another application and the instrument moved; a manager listing it twice
    // refused an initialisation, then lists it once under a new number: the next initialisation
    // takes the lock under that number.
    {"AnInitialisationAfterALostLockAndARefusalAsksWhereTheInstrumentIsNow",
     {"manager restarts forgetting every lock while another application asks for the lock",
      "instrument reboots onto a new port", "manager start listing the instrument twice", "initialise",
      "heal and check"}},
    // A restarted manager confirms the lock late, and the command meanwhile is refused at once for
    // the instrument's restart: the late confirmation links the manager again all the same.
    {"ALateLockConfirmationAfterACommandRefusedForARestart",
     {"command time-out 6500 ms", "instrument reboots onto a new port",
      "command admitted after 95% of its time-out, answered within it", "heal and check"}},
    // The open after the lock went to another application is refused, so the device stays closed:
    // a restart during the next run is told to nobody here, and the run's commands have no
    // instrument (566), not a restart to report.
    {"ARunOnAChannelWhoseOpenWasRefusedMeetsARestart",
     {"command time-out 8000 ms",
      "manager restarts forgetting every lock while another application asks for the lock",
      "stay idle for 2 relink paces", "commands 1", "close and open", "other application uses the instrument",
      "other application gives the lock back", "run of 3 commands, the instrument rebooting mid-run"}},
    // The instrument restarts while the scanner is initialised and idle, with no status thread to
    // read events: held until an initialisation however it shows, announced at once, never (the
    // connection it ended is asked about), or only after the next command found the end.
    {"ARestartOfTheIdleScannersInstrumentAnnounced", {"restart of the idle scanner's instrument, announced"}},
    {"ARestartOfTheIdleScannersInstrumentUnannounced",
     {"restart of the idle scanner's instrument, unannounced"}},
    {"ARestartOfTheIdleScannersInstrumentAnnouncedLate",
     {"restart of the idle scanner's instrument, announced after the next command"}},
    // ... and of an instrument without a serial number: its restart is kept by its place, and another
    // such instrument's reboot event, told meanwhile, moves the channel nowhere.
    {"ARestartOfAnIdleInstrumentWithoutASerialNumberAnnounced",
     {"restart of the idle scanner's second instrument, announced"}},
    {"ARestartOfAnIdleInstrumentWithoutASerialNumberUnannounced",
     {"restart of the idle scanner's second instrument, unannounced"}},
    {"ARestartOfAnIdleInstrumentWithoutASerialNumberAnnouncedLate",
     {"restart of the idle scanner's second instrument, announced after the next command"}},
    // With the scanner's status thread running (Initialize, as the automation object and the window
    // have it): the status thread learns of an unannounced restart by itself and takes it up, and a
    // second Initialize during that initialisation is answered by it.
    {"ARestartWithTheStatusThreadRunningUnannouncedAndInitializeAskedAgain",
     {"restart of the scanner's instrument, unannounced, with its status thread running, Initialize asked "
      "again during the initialisation after it"}},
    // A restart locks no service process out: the service interface's calls and a download reach
    // the restarted instrument, while the scanner's commands wait for an initialisation.
    {"TheServiceInterfaceAndADownloadAfterAnAnnouncedRestart",
     {"the service interface's calls after an announced restart of the idle scanner's instrument, then a "
      "download"}},
    {"TheServiceInterfaceAfterAnUnannouncedRestart",
     {"the service interface's calls after an unannounced restart of the idle scanner's instrument"}},
    // The channel's instrument reboots, announced, after an initialisation; nobody calls: the link's
    // own reader holds it, and the commands after it send nothing until the next initialisation.
    // The initialisation that takes a restart up is its guard's: a second request during it waits
    // and is answered by it, and another thread's command, or its resume and command, send nothing.
    {"ASecondInitialisationRequestDuringARestartsInitialisation",
     {"initialise", "instrument reboots",
      "initialise, with a second request, a command and a resume and a command from other threads during it",
      "commands 1"}},
    // After a drop of the connection an initialisation set up, the link asks the instrument
    // whether it restarted before the next command: that question is not the command's line.
    {"TheQuestionAfterADropIsNotTheCommandsLine",
     {"command time-out 5000 ms", "initialise", "instrument drops", "instrument back",
      "manager without the instrument's status", "1 status pass while a command waits for its reply"}},
    // A download while that restart is held goes (it reboots the instrument itself) and leaves the
    // restart for an initialisation.
    // ... and a status pass as its reboot comes, which may take the held restart's own reopen once
    // the download ended.
    {"ADownloadWithAStatusPassWhileARestartIsHeld",
     {"command time-out 4500 ms", "initialise while 2 commands run", "instrument reboots",
      "download onto a new port with 0 commands and a status pass at the reboot", "commands 1"}},
    {"ADownloadWhileARestartIsHeld",
     {"initialise", "instrument reboots", "download with 0 commands", "commands 1", "initialise",
      "commands 1"}},
    {"AnAnnouncedRebootWhileIdleIsHeldWithNobodyReading",
     {"initialise", "instrument reboots", "stay idle for 1 relink pace", "commands 2", "initialise",
      "commands 1"}},
    // The instrument restarts unannounced and stays away past a command's reconnect: the question
    // that could not go is still due once it is back, and the command after it is refused.
    {"AQuestionThatCouldNotConnectStaysDue",
     {"command time-out 3000 ms",
      "restart at the link: an unannounced restart, the instrument away longer than a reconnect"}},
    // The ended connection the question could not reach (the instrument away past a reconnect) is
    // left by an initialisation that fails at its step: the restart stays held.
    {"AnEndTheQuestionCouldNotReachOutlivesAFailingInitialisation",
     {"command time-out 3000 ms",
      "restart at the link: an unannounced restart, the instrument away longer than a reconnect, an "
      "initialisation failing at a step"}},
    // ... and by an initialisation refused before its steps (a manager started again not listing the
    // instrument): the question is still due, and goes before the command after it. (A manager that
    // answers nothing at first is the process replays'.)
    {"AnEndTheQuestionCouldNotReachOutlivesARefusedInitialisation",
     {"command time-out 3000 ms",
      "restart at the link: an unannounced restart, the instrument away longer than a reconnect, an "
      "initialisation refused (the manager not listing the instrument)"}},
    // A reboot announced while the instrument works on an initialisation's step that fails: nobody
    // asked about it, so the next command asks first, and goes once the instrument kept its set-up.
    {"AnAnnouncementDuringAFailingStepIsAskedAboutByTheNextCommand",
     {"command time-out 3000 ms",
      "restart at the link: no restart, a reboot announced during an initialisation's step that fails"}},
    // ... and the instrument restarting then, its connection ending under the step: held.
    {"ARestartDuringAFailingStepIsHeld",
     {"command time-out 3000 ms",
      "restart at the link: an announced restart during an initialisation's step that fails"}},
    // The initialisation that takes an ended connection up fails at its step: the restart stays.
    {"AnInitialisationFailingAtItsStepLeavesTheRestart",
     {"command time-out 3000 ms",
      "restart at the link: an unannounced restart, an initialisation failing at a step"}},
    // A download after a restart the instrument was asked about and held: never refused for it, and
    // it sets nothing up, so the command after it is refused until an initialisation.
    {"ADownloadWhileAnUnannouncedRestartIsHeld",
     {"command time-out 3000 ms", "restart at the link: an unannounced restart, a command, a download"}},
    // A browse's unblocked command passes the restart's table like any command.
    {"AnUnblockedCommandAfterAnUnannouncedRestart",
     {"command time-out 3000 ms", "restart at the link: an unannounced restart, an unblocked command"}},
    // The reboot event of a restart the link found itself comes after it connected afresh: the
    // next restart's ended connection is still a sign.
    {"ALateAnnouncementThenAnotherRestart",
     {"command time-out 3000 ms",
      "restart at the link: an unannounced restart announced after the link connected afresh, then another "
      "one"}},
    // The instrument restarts as it answers the question, its reboot announced before the answer:
    // the answer covers only what came before the question, and the command after it is refused.
    {"ARestartAnnouncedBeforeTheQuestionsAnswer",
     {"command time-out 3000 ms",
      "restart at the link: a restart as the instrument answers the question, announced before the answer"}},
    // The reboot event of a restart an initialisation took up already comes: the instrument is
    // asked, answers that it kept its set-up, and the next command goes.
    {"AnOldAnnouncementIsAskedAbout",
     {"command time-out 3000 ms",
      "restart at the link: an unannounced restart announced after an initialisation took it up"}},
    // A run's command whose reply is lost with the connection went out: asked about at once, it is
    // not sent again, and the instrument that kept its set-up is not held as restarted.
    {"ARunsCommandLostWithItsConnectionIsNotSentAgain",
     {"command time-out 3000 ms",
      "restart at the link: no restart, a run's command whose reply the instrument holds while the "
      "connection drops"}},
    // The channel closed after an initialisation set the instrument up, which restarts while no
    // channel of ours is open (its reboot event reaching nobody here, or none): opened again, the
    // link asks it at once, before anything else reaches it, and holds its restart.
    {"AChannelOpenedAgainAfterAnUnwatchedRestartAsksFirst",
     {"command time-out 3000 ms", "on the channel: closed, an unannounced restart, opened again"}},
    {"AChannelOpenedAgainAfterARestartAnnouncedToNobodyAsksFirst",
     {"command time-out 3000 ms",
      "on the channel: closed, a restart announced to nobody here, opened again"}},
    // ... and, asked, the instrument that kept its set-up holds nothing.
    {"AChannelOpenedAgainOnAnInstrumentThatKeptItsSetUp",
     {"command time-out 3000 ms", "on the channel: closed and opened again, no restart"}},
    // A download's boot restarts the instrument: commands are refused until an initialisation, also
    // after a status pass and the channel closed and opened again.
    {"ADownloadHoldsTheRestartAcrossAReopen",
     {"command time-out 3000 ms",
      "on the channel: a download, then commands, a status pass, a close and an open"}},
    // Each channel of the process gives back its own lock: with one of two closed, in either order,
    // another application asking for the lock does not get it, and the other channel's command goes;
    // the last one's close ends the process's claim.
    {"TwoChannelsTheSequencesClosedFirst",
     {"command time-out 3000 ms",
      "on the channel: a second channel, the sequence's closed first while another application asks for "
      "the lock"}},
    {"TwoChannelsTheSecondClosedFirst",
     {"command time-out 3000 ms",
      "on the channel: a second channel, closed first while another application asks for the lock"}},
    // A connection the instrument reset after the look before a command, found at its send: the
    // question goes first, then the command, once, from its own frame (never the question again).
    {"AConnectionResetFoundAtACommandsSendAsksFirstThenSendsTheCommand",
     {"command time-out 3000 ms",
      "on the channel: the connection reset as a command waits at the gate, found at its send, no restart"}},
    {"ARestartFoundAtACommandsSendIsHeld",
     {"command time-out 3000 ms",
      "on the channel: the connection reset as a command waits at the gate, found at its send, a restart"}},
    // An instrument whose serial number vanishes or appears at its address is the channel's: its
    // reboot event is held as its restart, and a manager started again is relinked by its address;
    // another serial number there later is another instrument, which no restart of ours holds.
    {"ASerialNumberThatVanishesAtTheAddressIsTheSameInstrument",
     {"command time-out 3000 ms",
      "on the channel: the serial number vanishes at the instrument's address, its reboot, a manager "
      "restart"}},
    {"ASerialNumberThatAppearsAtTheAddressIsTheSameInstrumentAndAnotherOneIsAnother",
     {"command time-out 3000 ms",
      "on the channel: the serial number appears at the instrument's address of its own, vanishes, another "
      "one there, its reboot, a manager restart"}},
});

class LinkReplayTest : public testsupport::ZevaTest, public testing::WithParamInterface<Replay> {};

TEST_P(LinkReplayTest, KeepsTheLinksInvariants) {
  const linkseq::Outcome o = linkseq::replay(GetParam().steps, tempDir());
  if (const char* verbose = std::getenv("ZEVA_LINK_SEQ_VERBOSE"); verbose && *verbose == '1' && !o.failed())
    std::printf("%s", o.report().c_str());
  EXPECT_FALSE(o.failed()) << o.report();
}

INSTANTIATE_TEST_SUITE_P(Faults, LinkReplayTest, testing::ValuesIn(kReplays),
                         [](const testing::TestParamInfo<Replay>& info) {
                           return std::string(info.param.name);
                         });

// The lock record, as a violation's text tells it, is read while other threads lock and unlock
// (commands, the status pass, the relinker): under the link's lock, as they write it, so that
// the text never reads a record half-written (a race under ThreadSanitizer).
class LinkStateTextTest : public LinkTest {
 protected:
  TestOwner owner;
};

TEST_F(LinkStateTextTest, TheLockRecordIsReadBesideLocksAndUnlocks) {
  CLanComm comm(&owner);
  ASSERT_EQ(comm.OpenDevice(connectString().c_str()), 0);
  CLanInstr* table = comm.GetInstrument();
  std::atomic<bool> reading{false};
  std::atomic<bool> done{false};
  // A command's lock and unlock, again and again: counted in the process while the lock is held.
  auto locker = std::async(std::launch::async, [&] {
    struct Done {
      std::atomic<bool>& done;
      ~Done() { done = true; }
    } end{done};
    while (!reading) std::this_thread::yield();  // set by the first read, at once
    int failed = 0;
    for (int n = 0; n < 10000; ++n) {
      if (!isLockedInstrument(table, true)) ++failed;
      if (UnlockInstrument(table) != 1) ++failed;
    }
    return failed;
  });
  std::set<std::string> seen;
  while (!done) {
    seen.insert(linkseq::lockRecordState(comm));
    reading = true;
  }
  EXPECT_EQ(locker.get(), 0);
  seen.insert(linkseq::lockRecordState(comm));
  const std::set<std::string> counts = {", lock record held (count 1)", ", lock record held (count 2)"};
  for (const std::string& text : seen) EXPECT_TRUE(counts.count(text) == 1) << text;
  EXPECT_EQ(comm.CloseDevice(), 0);
  EXPECT_EQ(linkseq::lockRecordState(comm), ", device closed");
}

}  // namespace
