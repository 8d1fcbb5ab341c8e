// vboxsim: a stand-in for VBoxManage and the VM processes it starts. Command line and
// dispatch: the leading options, the fault rules, the subcommand, the printing of output.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "commands.h"
#include "faults.h"
#include "texts.h"
#include "util.h"
#include "vm.h"

using namespace vboxsim;

namespace {

using Handler = int (*)(const Args&, const FaultEffects&);

const std::map<std::string, Handler>& handlers() {
    static const std::map<std::string, Handler> table = {
        {"list", cmd_list},           {"createvm", cmd_createvm},       {"modifyvm", cmd_modifyvm},
        {"registervm", cmd_registervm}, {"unregistervm", cmd_unregistervm}, {"showvminfo", cmd_showvminfo},
        {"storagectl", cmd_storagectl}, {"storageattach", cmd_storageattach}, {"closemedium", cmd_closemedium},
        {"showhdinfo", cmd_showhdinfo}, {"sharedfolder", cmd_sharedfolder}, {"bandwidthctl", cmd_bandwidthctl},
        {"startvm", cmd_startvm},     {"controlvm", cmd_controlvm},     {"debugvm", cmd_debugvm},
        {"snapshot", cmd_snapshot},
    };
    return table;
}

// The action and machine a fault rule can match for this subcommand.
void rule_keys(const std::string& sub, const Args& args, std::string& action, std::string& machine) {
    auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
    if (sub == "list" || sub == "closemedium") {
        action = arg(0);
    } else if (sub == "sharedfolder") {
        action = arg(0);
        machine = arg(1);
    } else if (sub == "controlvm" || sub == "snapshot" || sub == "debugvm" || sub == "bandwidthctl") {
        machine = arg(0);
        action = arg(1);
    } else if (sub != "--version" && sub != "registervm" && sub != "showhdinfo") {
        machine = arg(0);
    }
}

// Applies the output edits of the fault rules: drop lines, then put text in front.
std::string edited_output(const std::string& out, const FaultEffects& faults) {
    std::string kept;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t eol = out.find('\n', pos);
        size_t end = eol == std::string::npos ? out.size() : eol + 1;
        std::string line = out.substr(pos, end - pos);
        bool drop = false;
        for (const auto& text : faults.omit)
            if (!text.empty() && line.find(text) != std::string::npos) drop = true;
        if (!drop) kept += line;
        pos = end;
    }
    std::string prepend = faults.prepend;
    if (!prepend.empty() && prepend.back() != '\n') prepend += '\n';
    return prepend + kept;
}

void write_out(FILE* f, const std::string& text) {
    if (!text.empty()) fwrite(text.data(), 1, text.size(), f);
    fflush(f);
}

int usage() {
    err_buffer() += "Usage: VBoxManage [-q] <command> [<arguments>]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    set_self_path(argv[0]);
    Args args(argv + 1, argv + argc);
    // The VM process: "--vm-process UUID --comment NAME", naming its machine on its command
    // line as VirtualBox's VM processes do.
    if (args.size() >= 2 && args[0] == "--vm-process") return vm_main(args[1]);

    size_t first = 0;
    while (first < args.size() && (args[first] == "-q" || args[first] == "--nologo")) first++;
    if (first >= args.size()) {
        int status = usage();
        write_out(stderr, err_buffer());
        return status;
    }
    std::string sub = args[first];
    if (sub == "-v" || sub == "-V" || sub == "--version") sub = "--version";
    Args rest(args.begin() + static_cast<long>(first) + 1, args.end());

    std::string command_line = "VBoxManage";
    for (const auto& a : args) command_line += " " + a;
    svc_log("command: " + command_line);

    std::string action, machine;
    rule_keys(sub, rest, action, machine);
    FaultEffects faults = match_faults(sub, action, machine);
    set_simulated_version(faults.version);
    // A snapshot of a running machine spends its delay being taken (the machine is
    // "onlinesnapshotting" meanwhile); every other command waits before it starts.
    if (faults.delay > 0 && !(sub == "snapshot" && action == "take")) {
        double until = mono_now() + faults.delay;
        while (mono_now() < until) usleep(static_cast<useconds_t>(std::min(0.2, until - mono_now()) * 1e6) + 1);
    }

    int status = 0;
    if (faults.answer_set) {
        std::string text = faults.answer;
        if (!text.empty() && text.back() != '\n') text += '\n';
        out_buffer() = text;
        status = (text.find("(0x") != std::string::npos || text.find("error:") != std::string::npos) ? 1 : 0;
    } else if (sub == "--version") {
        say(version_text());
    } else if (auto it = handlers().find(sub); it != handlers().end()) {
        status = it->second(rest, faults);
    } else {
        status = syntax_error("Unknown command '" + sub + "'");
    }
    write_out(stdout, faults.answer_set ? out_buffer() : edited_output(out_buffer(), faults));
    write_out(stderr, err_buffer());
    return status;
}
