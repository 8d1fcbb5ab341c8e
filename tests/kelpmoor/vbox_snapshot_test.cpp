// Snapshots against the VirtualBox stand-in: taking a checkpoint, deleting the older
// snapshots (or all of them), reading the list's lines, and restoring the current one.
#include <regex>

#include "vboxsim_machine.h"

namespace {

using vboxsim_machine::VboxsimMachine;

class Snapshots : public VboxsimMachine {
  protected:
    // Takes a snapshot directly and returns its UUID.
    std::string take(const std::string& name) {
        std::string out = sim("snapshot", {vm.vm_name, "take", name});
        std::smatch m;
        // EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value.
        // Without a match m is empty, and the caller gets "".
        EXPECT_TRUE(std::regex_search(out, m, std::regex("UUID: ([-0-9a-f]+)"))) << out;
        return m.size() > 1 ? m[1].str() : "";
    }
    std::string list() { return sim("snapshot", {vm.vm_name, "list"}); }
    std::string delete_line(const std::string& uuid) {
        // The machine name is spelled out here and must equal the fixture's vm.vm_name. The
        // trailing newline lets expected commands be joined in the order they ran.
        return "VBoxManage -q snapshot \"nuvix_test\" delete \"" + uuid + "\"\n";
    }
};

// With a, b and c taken in turn, c is current. The list is walked from the bottom up, so b goes
// before a.
TEST_F(Snapshots, CleanupDeletesTheOlderOnesLowerLineFirstAndKeepsTheCurrent) {
    make_machine("idle\n");
    std::string a = take("nuvix_100"), b = take("nuvix_200"), c = take("nuvix_300");
    ASSERT_EQ(vm.cleanup_snapshots(false), 0) << log_text();
    EXPECT_EQ(replay(),
              "VBoxManage -q snapshot \"nuvix_test\" list\n" + delete_line(b) + delete_line(a));
    std::string left = list();
    EXPECT_NE(left.find(c), std::string::npos) << left;
    EXPECT_EQ(left.find(a), std::string::npos) << left;
    EXPECT_EQ(left.find(b), std::string::npos) << left;
    const std::string& log = log_text();
    size_t first = log.find("Deleting stale snapshot.\n");
    EXPECT_NE(first, std::string::npos);
    // Two deletions must log two lines. If the first search failed, first + 1 wraps from npos to 0
    // and this check fails as well.
    EXPECT_NE(log.find("Deleting stale snapshot.\n", first + 1), std::string::npos);
}

TEST_F(Snapshots, CleanupOfEverythingDeletesTheCurrentToo) {
    make_machine("idle\n");
    std::string a = take("nuvix_100"), b = take("nuvix_200"), c = take("nuvix_300");
    ASSERT_EQ(vm.cleanup_snapshots(true), 0) << log_text();
    // With true the walk starts one snapshot lower, at the current one: c, b, a.
    EXPECT_EQ(replay(), "VBoxManage -q snapshot \"nuvix_test\" list\n" + delete_line(c) +
                            delete_line(b) + delete_line(a));
    EXPECT_NE(list().find("does not have any snapshots"), std::string::npos);
}

TEST_F(Snapshots, MachineWithoutSnapshotsIsNoFailure) {
    make_machine("idle\n");
    EXPECT_EQ(vm.cleanup_snapshots(false), 0);
    EXPECT_EQ(replay(), "VBoxManage -q snapshot \"nuvix_test\" list\n");
    EXPECT_FALSE(logged("Deleting"));
}

TEST_F(Snapshots, LineWithoutAUuidIsSkipped) {
    make_machine("idle\n");
    std::string a = take("nuvix_100"), c = take("nuvix_300");
    // Replaces the answer to the list command. The doubled backslashes keep each \n as two
    // characters inside one fault line; only the last newline ends that line. The asterisk marks
    // the current snapshot.
    faults("snapshot:list answer=\"   Name: nuvix_100 (UUID: " + a +
           ")\\n      Name: nuvix_200 (no id)\\n         Name: nuvix_300 (UUID: " + c +
           ") *\\n\"\n");
    ASSERT_EQ(vm.cleanup_snapshots(false), 0) << log_text();
    EXPECT_EQ(replay(), "VBoxManage -q snapshot \"nuvix_test\" list\n" + delete_line(a));
}

TEST_F(Snapshots, FailedDeletionStopsTheWalk) {
    make_machine("idle\n");
    std::string a = take("nuvix_100"), b = take("nuvix_200");
    take("nuvix_300");
    faults("snapshot:delete answer=\"VBoxManage: error: Details: code E_FAIL (0x80004005)\"\n");
    // The code is read from the tool's message. 0x80004005 does not fit a positive int, so the
    // cast gives -2147467259.
    EXPECT_EQ(vm.cleanup_snapshots(false), static_cast<int>(0x80004005u));
    // Deletions are not retried; the walk ends at the first failure.
    EXPECT_EQ(replay(), "VBoxManage -q snapshot \"nuvix_test\" list\n" + delete_line(b));
    // An empty list of sleeps shows that no waiting between attempts took place.
    EXPECT_TRUE(sleeps.empty());
    EXPECT_TRUE(logged("Error in delete stale snapshot for VM: "));
}

// The failure code still comes back to the caller when everything is deleted; only the log line
// differs from the case above.
TEST_F(Snapshots, FailuresWhileDeletingEverythingAreNotLogged) {
    make_machine("idle\n");
    take("nuvix_100");
    faults("snapshot:delete answer=\"VBoxManage: error: Details: code E_FAIL (0x80004005)\"\n");
    EXPECT_EQ(vm.cleanup_snapshots(true), static_cast<int>(0x80004005u));
    EXPECT_FALSE(logged("Error in"));
}

TEST_F(Snapshots, CheckpointTakesTheElapsedSecondsAndKeepsOnlyTheNewest) {
    start_machine();
    // The name takes the whole seconds, cut and not rounded: 125.6 gives nuvix_125 and 250.99
    // gives nuvix_250. The second checkpoint also removes the first.
    ASSERT_EQ(vm.create_snapshot(125.6), 0) << log_text();
    ASSERT_EQ(vm.create_snapshot(250.99), 0) << log_text();
    std::string left = list();
    EXPECT_NE(left.find("Name: nuvix_250 (UUID: "), std::string::npos) << left;
    EXPECT_EQ(left.find("nuvix_125"), std::string::npos) << left;
    EXPECT_NE(replay().find("VBoxManage -q snapshot \"nuvix_test\" take nuvix_125\n"),
              std::string::npos);
    // The machine runs on after the checkpoint.
    EXPECT_FALSE(vm.suspended());
    EXPECT_TRUE(vm.online());
    EXPECT_EQ(state(), "running");
    EXPECT_TRUE(logged("Creating new snapshot for VM.\n"));
    EXPECT_TRUE(logged("Checkpoint completed.\n"));
}

TEST_F(Snapshots, FailedTakeLeavesTheMachinePaused) {
    start_machine();
    faults("snapshot:take answer=\"VBoxManage: error: Details: code E_FAIL (0x80004005)\"\n");
    // Drops waits recorded while the machine was started, so that the count below belongs to
    // create_snapshot() alone.
    sleeps.clear();
    EXPECT_EQ(vm.create_snapshot(10), static_cast<int>(0x80004005u));
    // The pause comes before the take, and a failed take returns without resuming.
    EXPECT_TRUE(vm.suspended());
    EXPECT_EQ(state(), "paused");
    // Taking a snapshot retries every failure.
    EXPECT_EQ(sleeps.size(), 5u);
    EXPECT_FALSE(logged("Checkpoint completed."));
}

// Both calls report success without running a command or writing a log line, so a caller cannot
// tell from the result that nothing was done.
TEST_F(Snapshots, DisabledCheckpointsTakeAndRestoreNothing) {
    vm.disable_automatic_checkpoints = true;
    EXPECT_EQ(vm.create_snapshot(100), 0);
    EXPECT_EQ(vm.restore_snapshot(), 0);
    EXPECT_EQ(replay(), "");
    EXPECT_EQ(log_text(), "");
}

TEST_F(Snapshots, RestoreBringsBackTheCurrentSnapshot) {
    start_machine();
    ASSERT_EQ(vm.create_snapshot(30), 0) << log_text();
    // The machine is switched off first, so the saved state seen below can only come from the
    // restore.
    ASSERT_EQ(vm.poweroff(), 0);
    ASSERT_EQ(state(), "poweroff");
    EXPECT_EQ(vm.restore_snapshot(), 0);
    // An online snapshot leaves the machine saved at the snapshot's position.
    EXPECT_EQ(state(), "saved");
    EXPECT_TRUE(logged("Restore from previously saved snapshot.\n"));
    EXPECT_TRUE(logged("Restore completed.\n"));
}

TEST_F(Snapshots, MachineWithoutASnapshotIsStartedAfreshInsteadOfRestored) {
    make_machine("idle\n");
    EXPECT_EQ(vm.restore_snapshot(), 0);
    // The list is the only command run: finding no snapshot ends the call with 0 before any
    // restorecurrent.
    EXPECT_EQ(replay(), "VBoxManage -q snapshot \"nuvix_test\" list\n");
    EXPECT_EQ(state(), "poweroff");
    EXPECT_TRUE(logged("VM has no snapshot to restore: the guest starts over, and the task "
                       "goes on from its checkpoint.\n"))
        << log_text();
    EXPECT_FALSE(logged("Restore from previously saved snapshot."));
}

TEST_F(Snapshots, FailedRestoreReturnsTheUnreachableService) {
    make_machine("idle\n");
    // A snapshot has to exist, or restore_snapshot() would return 0 after the list and never reach
    // the faulted command.
    take("nuvix_100");
    faults("snapshot:restorecurrent answer=\"VBoxManage: error: RPC_S_SERVER_UNAVAILABLE\"\n");
    // This message carries no hexadecimal code, so the result comes from the error's name in the
    // text.
    EXPECT_EQ(vm.restore_snapshot(), VBOX_RESULT_SERVER_UNAVAILABLE);
    EXPECT_FALSE(logged("Restore completed."));
}

}  // namespace
