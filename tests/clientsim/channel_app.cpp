// A small application for clientsim's tests. It speaks the channel protocol by itself,
// with raw byte access to the shared-memory file (not the project's channel code), and
// does what its arguments say, in order:
//
//   run:K               the following actions apply only to run K (0: every run); the run
//                       number counts the starts in this slot (file channel_app.runs)
//   send:CHANNEL:TEXT   place TEXT on an application channel (app_status, trickle_up,
//                       graphics_reply, control_reply), waiting while it is full
//   trickle:VARIETY:TEXT  write trickle_up.xml and send the trickle-up notice
//   upload:NAME         create the upload request file and send the upload notice
//   save_init_data      copy init_data.xml to init_data.K.xml
//   touch:NAME          create an empty file NAME
//   sleep:SECONDS       keep reading the client's channels for that long
//   wait:TEXT[:SECONDS] read until a client message containing TEXT arrives (exit 3 if not)
//   temp_exit:DELAY[:REASON]  write nuvix_temporary_exit and exit 0
//   finish:STATUS[:MESSAGE]   write nuvix_finish_called and exit with STATUS
//   expect_file:NAME    exit 4 unless NAME exists in the slot
//   expect_no_file:NAME exit 4 if NAME exists
//   expect_client_gone:SECONDS  exit 5 unless the client_pid named in init_data.xml
//                       stops existing within that time
//   exit:N              exit with N and no file
//   hang                read forever
//
// Every client message it reads is appended to channel_app.log as
// "t=SECONDS run=K channel=NAME text=TEXT" (seconds since this run started; newlines in
// TEXT written as \n).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int CHANNEL_SIZE = 1024;
constexpr int MAX_TEXT = 1022;

struct CHANNEL_NAME {
    const char* name;
    int index;
};
constexpr CHANNEL_NAME CLIENT_CHANNELS[] = {
    {"control_request", 0}, {"graphics_request", 2}, {"heartbeat", 4}, {"trickle_down", 7}};
constexpr CHANNEL_NAME APP_CHANNELS[] = {
    {"control_reply", 1}, {"graphics_reply", 3}, {"app_status", 5}, {"trickle_up", 6}};

char* shm = nullptr;
int run_number = 0;
std::vector<std::string> received;
timespec started;

double since_start() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec - started.tv_sec + (now.tv_nsec - started.tv_nsec) / 1e9;
}

std::atomic_ref<char> flag(int channel) { return std::atomic_ref<char>(shm[channel * CHANNEL_SIZE]); }

void pause_briefly() {
    timespec ts{0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
}

std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

void poll_client_channels() {
    for (const auto& c : CLIENT_CHANNELS) {
        if (!flag(c.index).load(std::memory_order_acquire)) continue;
        const char* text = shm + c.index * CHANNEL_SIZE + 1;
        std::string msg(text, strnlen(text, MAX_TEXT));
        flag(c.index).store(0, std::memory_order_release);
        received.push_back(msg);
        std::ofstream log("channel_app.log", std::ios::app);
        log << "t=" << since_start() << " run=" << run_number << " channel=" << c.name << " text=" << escaped(msg) << "\n";
    }
}

void keep_polling(double seconds) {
    const double until = since_start() + seconds;
    for (;;) {
        poll_client_channels();
        if (since_start() >= until) return;
        pause_briefly();
    }
}

// The client_pid element of init_data.xml, read as plain text; 0 when absent.
int client_pid() {
    std::ifstream in("init_data.xml");
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    const size_t at = text.find("<client_pid>");
    return at == std::string::npos ? 0 : atoi(text.c_str() + at + strlen("<client_pid>"));
}

void send(const std::string& channel_name, const std::string& text) {
    int index = -1;
    for (const auto& c : APP_CHANNELS) {
        if (channel_name == c.name) index = c.index;
    }
    if (index < 0) {
        fprintf(stderr, "channel_app: no application channel %s\n", channel_name.c_str());
        exit(2);
    }
    while (flag(index).load(std::memory_order_acquire)) keep_polling(0.02);
    char* dest = shm + index * CHANNEL_SIZE + 1;
    const size_t n = std::min<size_t>(text.size(), MAX_TEXT);
    memcpy(dest, text.data(), n);
    dest[n] = 0;
    flag(index).store(1, std::memory_order_release);
}

void write_file(const std::string& name, const std::string& content) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << content;
}

// "a:b:c" split at the first `parts - 1` colons.
std::vector<std::string> fields(const std::string& arg, size_t parts) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (out.size() + 1 < parts) {
        const size_t colon = arg.find(':', pos);
        if (colon == std::string::npos) break;
        out.push_back(arg.substr(pos, colon - pos));
        pos = colon + 1;
    }
    out.push_back(arg.substr(pos));
    return out;
}

void attach() {
    const int fd = open("nuvix_mmap_file", O_RDWR);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 8 * CHANNEL_SIZE) {
        fprintf(stderr, "channel_app: no usable nuvix_mmap_file\n");
        exit(2);
    }
    void* p = mmap(nullptr, 8 * CHANNEL_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) exit(2);
    shm = static_cast<char*>(p);
}

int count_run() {
    int runs = 0;
    std::ifstream in("channel_app.runs");
    std::string line;
    while (std::getline(in, line)) runs++;
    std::ofstream("channel_app.runs", std::ios::app) << "started\n";
    return runs + 1;
}

}  // namespace

int main(int argc, char** argv) {
    clock_gettime(CLOCK_MONOTONIC, &started);
    attach();
    run_number = count_run();
    int only_run = 0;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        const std::vector<std::string> f = fields(arg, 3);
        const std::string& op = f[0];
        if (op == "run") {
            only_run = atoi(f.at(1).c_str());
            continue;
        }
        if (only_run != 0 && only_run != run_number) continue;
        if (op == "send") {
            send(f.at(1), f.at(2));
        } else if (op == "trickle") {
            write_file("trickle_up.xml", "<variety>" + f.at(1) + "</variety>\n" + f.at(2));
            send("trickle_up", "<have_new_trickle_up/>\n");
        } else if (op == "upload") {
            write_file("nuvix_ufr_" + fields(arg, 2).at(1), "");
            send("trickle_up", "<have_new_upload_file/>\n");
        } else if (op == "save_init_data") {
            std::ifstream in("init_data.xml");
            std::stringstream content;
            content << in.rdbuf();
            write_file("init_data." + std::to_string(run_number) + ".xml", content.str());
        } else if (op == "touch") {
            write_file(fields(arg, 2).at(1), "");
        } else if (op == "sleep") {
            keep_polling(atof(f.at(1).c_str()));
        } else if (op == "wait") {
            const std::vector<std::string> w = fields(arg, 3);
            const double limit = w.size() > 2 ? atof(w[2].c_str()) : 10;
            bool seen = false;
            for (double waited = 0; !seen && waited < limit; waited += 0.02) {
                keep_polling(0.02);
                for (const auto& m : received) seen = seen || m.find(w.at(1)) != std::string::npos;
            }
            if (!seen) {
                fprintf(stderr, "channel_app: no message with %s\n", w.at(1).c_str());
                return 3;
            }
        } else if (op == "temp_exit") {
            const std::vector<std::string> t = fields(arg, 3);
            write_file("nuvix_temporary_exit",
                       t.at(1) + "\n" + (t.size() > 2 ? t[2] + "\n" : std::string()));
            return 0;
        } else if (op == "finish") {
            const std::vector<std::string> t = fields(arg, 3);
            write_file("nuvix_finish_called",
                       t.at(1) + "\n" + (t.size() > 2 ? t[2] + "\n\n" : std::string()));
            return atoi(t[1].c_str());
        } else if (op == "expect_file" || op == "expect_no_file") {
            const bool exists = access(fields(arg, 2).at(1).c_str(), F_OK) == 0;
            if (exists != (op == "expect_file")) {
                fprintf(stderr, "channel_app: %s failed\n", arg.c_str());
                return 4;
            }
        } else if (op == "expect_client_gone") {
            const int pid = client_pid();
            const double until = since_start() + atof(f.at(1).c_str());
            while (pid > 0 && !(kill(pid, 0) != 0 && errno == ESRCH)) {
                if (since_start() > until) return 5;
                keep_polling(0.05);
            }
            if (pid <= 0) return 5;
        } else if (op == "exit") {
            return atoi(f.at(1).c_str());
        } else if (op == "hang") {
            for (;;) keep_polling(1);
        } else {
            fprintf(stderr, "channel_app: unknown action %s\n", arg.c_str());
            return 2;
        }
    }
    return 0;
}
