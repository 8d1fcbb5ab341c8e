// The floppy channel. In F_THROW mode the file stream itself throws on bad and failed
// operations; every such failure is caught here and turned into the channel's own error, so
// callers only ever see FloppyIOException, carrying the code and text of the operation.
#include "floppyio.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "filesys.h"
#include "util.h"

#ifdef __GLIBCXX__
#include <ext/stdio_filebuf.h>
#endif

namespace FloppyIONS {

namespace {

constexpr int AREA_SIZE = 14335;
constexpr int HOST_AREA_OFFSET = 0;           // written by the host end
constexpr int GUEST_AREA_OFFSET = AREA_SIZE;  // written by the guest end
constexpr int HOST_FLAG_OFFSET = 2 * AREA_SIZE;
constexpr int GUEST_FLAG_OFFSET = 2 * AREA_SIZE + 1;
constexpr int IMAGE_SIZE = 2 * AREA_SIZE + 2;

constexpr double SYNC_POLL_INTERVAL = 0.25;  // seconds

const char* const TEXT_NOT_READY = "Stream is not ready!";
const char* const TEXT_SENDING = "I/O Stream reported no-good state while sending!";
const char* const TEXT_RECEIVING = "I/O Stream reported no-good state while receiving!";
const char* const TEXT_WAITING = "I/O Stream reported no-good state while waiting for sync!";
const char* const TEXT_RESETTING = "I/O Stream reported no-good state while resetting!";
const char* const TEXT_TIMEOUT = "Timed-out while waiting for sync!";
const char* const TEXT_CREATE = "Error while creating floppy I/O file!";
const char* const TEXT_CREATE_NOCREATE =
    "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE "
    "was specified!";

constexpr std::ios::openmode IMAGE_MODE = std::ios::in | std::ios::out | std::ios::binary;

}  // namespace

FloppyIOException __FloppyIOExceptionSingleton;

FloppyIOException::FloppyIOException() {
    init(0, "");
}

FloppyIOException::FloppyIOException(int code, const std::string& text) {
    init(code, text);
}

void FloppyIOException::init(int code, const std::string& text) {
    error_code = code;
    error_text = text;
    what_text = error_text + ". Error code = " + std::to_string(error_code);
}

void FloppyIOException::set(int code, const std::string& text) {
    init(code, text);
}

const char* FloppyIOException::what() const noexcept {
    return what_text.c_str();
}

FloppyIO::FloppyIO(const std::string& path, int flags)
    : in_offset((flags & F_REVERSED) ? HOST_AREA_OFFSET : GUEST_AREA_OFFSET),
      in_size(AREA_SIZE),
      out_offset((flags & F_REVERSED) ? GUEST_AREA_OFFSET : HOST_AREA_OFFSET),
      out_size(AREA_SIZE),
      in_flag_offset((flags & F_REVERSED) ? HOST_FLAG_OFFSET : GUEST_FLAG_OFFSET),
      out_flag_offset((flags & F_REVERSED) ? GUEST_FLAG_OFFSET : HOST_FLAG_OFFSET),
      image_size(IMAGE_SIZE),
      sync_mode((flags & F_SYNC) != 0),
      image_file(std::make_unique<std::filebuf>()),
      stream(std::make_unique<std::iostream>(image_file.get())) {
    if (flags & F_THROW) {
        stream->exceptions(std::ios::badbit | std::ios::failbit);
        throw_errors = true;
    }
    if (!(flags & F_NOCREATE)) {
        if (!open_image(path, std::ios::trunc)) {
            setError(FLOPPY_OPEN_FAILED, TEXT_CREATE);
            return;
        }
    } else if (!open_image(path, {})) {
        stream->clear();
        if (!open_image(path, std::ios::trunc)) {
            setError(FLOPPY_OPEN_FAILED, TEXT_CREATE_NOCREATE);
            return;
        }
        // A new file holds nothing worth keeping.
        flags &= ~F_NORESET;
    }
    if (!(flags & F_NORESET)) reset();
}

FloppyIO::~FloppyIO() {
    // A failing close must not throw out of a destructor.
    stream->exceptions(std::ios::goodbit);
    if (image_file->is_open()) image_file->close();
}

bool FloppyIO::open_image(const std::string& path, std::ios::openmode extra) {
    // The image is a file of the slot that the machine attaches: a link planted at its name
    // would have the channel written into (and attached from) the link's target, a FIFO
    // would hold the open. A new image replaces such an entry; an existing one must be a
    // regular file.
    const bool create = (extra & std::ios::trunc) != 0;
    if (create) nuvix_remove_planted(path.c_str());
    // Close-on-exec from the open on, so no program started meanwhile by any thread holds
    // the image.
    const int fd =
        nuvix_open_slot_file(path.c_str(), O_RDWR | (create ? O_CREAT | O_TRUNC : 0), 0644);
    if (fd < 0) return false;
    try {
#ifdef __GLIBCXX__
        image_file = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, IMAGE_MODE | extra);
        stream->rdbuf(image_file.get());
#else
        // A library without a stream over a descriptor opens the checked name again;
        // VBoxManage commands still close every descriptor but the standard ones as they start.
        close(fd);
        if (!image_file->open(path, IMAGE_MODE | extra)) stream->setstate(std::ios::failbit);
#endif
    } catch (const std::ios_base::failure&) {
        // The state bits tell the caller.
    }
    return stream->good();
}

// clear() makes a stream that never opened look good, so an open file is asked for too.
bool FloppyIO::ready() const {
    return error_code == 0 && stream->good() && image_file->is_open();
}

void FloppyIO::reset() {
    if (!ready()) {
        setError(FLOPPY_NOT_READY, TEXT_NOT_READY);
        return;
    }
    const std::string zeros(image_size, '\0');
    try {
        stream->seekp(0);
        stream->write(zeros.data(), image_size);
        // The hypervisor and the guest look at the file, not at our buffer.
        stream->flush();
    } catch (const std::ios_base::failure&) {
    }
    if (!stream->good()) setError(FLOPPY_STREAM_NOT_GOOD, TEXT_RESETTING);
}

int FloppyIO::send(const std::string& text) {
    if (!ready()) return setError(FLOPPY_NOT_READY, TEXT_NOT_READY);

    // The peer reads a message up to its first zero byte, so nothing past one is placed.
    std::string area(out_size, '\0');
    const size_t placed =
        std::min({text.size(), std::strlen(text.c_str()), static_cast<size_t>(out_size - 1)});
    std::copy_n(text.data(), placed, area.data());

    try {
        stream->seekp(out_offset);
        stream->write(area.data(), out_size);
        if (!stream->good()) return setError(FLOPPY_STREAM_NOT_GOOD, TEXT_SENDING);
        stream->seekp(out_flag_offset);
        stream->put(1);
        stream->flush();
    } catch (const std::ios_base::failure&) {
    }
    // A message that never reached the file is not sent.
    if (!stream->good()) return setError(FLOPPY_STREAM_NOT_GOOD, TEXT_SENDING);

    int result = static_cast<int>(placed);
    if (sync_mode) {
        const int waited = waitForSync(out_flag_offset, 0, sync_timeout);
        if (waited < 0) result = waited;
    }
    return result;
}

int FloppyIO::receive(std::string* text) {
    if (!ready()) return setError(FLOPPY_NOT_READY, TEXT_NOT_READY);
    if (sync_mode) {
        const int waited = waitForSync(in_flag_offset, 1, sync_timeout);
        if (waited < 0) return waited;
    }
    if (!stream->good()) return setError(FLOPPY_STREAM_NOT_GOOD, TEXT_RECEIVING);

    std::string area(in_size, '\0');
    try {
        stream->seekg(in_offset);
        stream->read(area.data(), in_size);
        // A short image holds no complete area: refuse it rather than hand out a part.
        if (!stream->good()) return setError(FLOPPY_STREAM_NOT_GOOD, TEXT_RECEIVING);
        stream->seekp(in_flag_offset);
        stream->put(0);
        stream->flush();
    } catch (const std::ios_base::failure&) {
    }
    if (!stream->good()) return setError(FLOPPY_STREAM_NOT_GOOD, TEXT_RECEIVING);

    // A peer that filled the whole area left no terminating zero: the area is the message.
    size_t length = area.find('\0');
    if (length == std::string::npos) length = area.size();
    if (text != nullptr) text->assign(area, 0, length);
    return static_cast<int>(length);
}

std::string FloppyIO::receive() {
    std::string ansBuffer;
    if (receive(&ansBuffer) < 0) return std::string();
    return ansBuffer;
}

int FloppyIO::waitForSync(int offset, char value, int timeout) {
    if (!ready()) return setError(FLOPPY_NOT_READY, TEXT_NOT_READY);
    const std::time_t deadline = std::time(nullptr) + timeout;
    for (;;) {
        if (timeout != 0 && std::time(nullptr) > deadline) {
            return setError(FLOPPY_SYNC_TIMEOUT, TEXT_TIMEOUT);
        }
        char byte = 0;
        try {
            // Seeking drops what the stream buffered, so the byte comes from the file.
            stream->seekg(offset);
            stream->get(byte);
        } catch (const std::ios_base::failure&) {
        }
        if (!stream->good()) return setError(FLOPPY_STREAM_NOT_GOOD, TEXT_WAITING);
        if (byte == value) return 0;
        nuvix_sleep(SYNC_POLL_INTERVAL);
    }
}

void FloppyIO::clear() {
    error_code = 0;
    error_text.clear();
    stream->clear();
}

int FloppyIO::setError(int code, const std::string& text) {
    error_code = code;
    if (error_text.empty()) {
        error_text = text;
    } else {
        error_text = text + " (" + error_text + ")";
    }
    if (throw_errors) {
        __FloppyIOExceptionSingleton.set(code, text);
        throw __FloppyIOExceptionSingleton;
    }
    return code;
}

}  // namespace FloppyIONS
