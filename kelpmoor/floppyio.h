// The floppy channel: a floppy-disk image file used as a two-way message channel between
// the wrapper (the host end) and software inside the virtual machine (the guest end), which
// sees the image as a raw floppy drive.
//
// Image layout (28672 bytes): the host-to-guest area at 0 and the guest-to-host area at
// 14335, 14335 bytes each; then the data-ready flag of the host-to-guest area at 28670 and
// that of the guest-to-host area at 28671 (1 = a message waits, 0 = taken). A message is a
// byte string without NUL bytes of at most 14334 bytes, followed by zero bytes to the end of
// its area.
//
// The image is written by the guest, so everything read from it is outside input: reads are
// bounded by the area sizes above, whatever the file holds or however short it is.
#pragma once

#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

namespace FloppyIONS {

// Construction flags (bit set).
inline constexpr int F_NORESET = 1;   // do not zero the image at construction
inline constexpr int F_NOCREATE = 2;  // open an existing image untruncated (create it if missing)
inline constexpr int F_SYNC = 4;      // send waits for the peer to take it; receive waits for one
inline constexpr int F_THROW = 8;     // errors are thrown as FloppyIOException as well
inline constexpr int F_REVERSED = 16; // this object is the guest end

// Error codes of the channel (its own small table, not the system's negative codes).
inline constexpr int FLOPPY_STREAM_NOT_GOOD = -1; // the file stream failed during a transfer
inline constexpr int FLOPPY_SYNC_TIMEOUT = -2;    // the peer did not move the flag in time
inline constexpr int FLOPPY_OPEN_FAILED = -3;     // the image could not be opened or created
inline constexpr int FLOPPY_NOT_READY = -4;       // an earlier error is recorded, or bad stream

// What the channel throws in F_THROW mode.
class FloppyIOException : public std::exception {
public:
    int error_code = 0;
    std::string error_text;
    std::string what_text;  // error_text + ". Error code = " + error_code

    FloppyIOException();
    FloppyIOException(int code, const std::string& text);

    // Sets code and text and rebuilds what_text.
    void init(int code, const std::string& text);
    // Same as init; the name under which a throw fills the singleton.
    void set(int code, const std::string& text);

    const char* what() const noexcept override;
};

// Filled by every throw of the channel; what is thrown is a copy of it.
extern FloppyIOException __FloppyIOExceptionSingleton;

// One end of the channel. One object is used by one thread; the two ends coordinate only
// through the flag bytes.
class FloppyIO {
public:
    // Opens or creates the image at path (see the F_ flags). A failure leaves the object
    // constructed but not ready (or, with F_THROW, throws).
    FloppyIO(const std::string& path, int flags);
    virtual ~FloppyIO();

    FloppyIO(const FloppyIO&) = delete;
    FloppyIO& operator=(const FloppyIO&) = delete;

    // No error recorded and the stream is open and good.
    bool ready() const;

    // Places text (cut at its first NUL byte and to out_size - 1 bytes) in the outgoing area,
    // zero-filled, and raises its flag; in sync mode waits until the peer has taken it.
    // Returns the number of bytes placed, or a negative channel error code.
    int send(const std::string& text);

    // Takes the message in the incoming area (in sync mode once its flag is raised), lowers
    // the flag, stores the message in *text (unless text is null) and returns its length; or
    // returns a negative channel error code. Without sync mode it takes whatever the area
    // holds. An image too short to hold the whole area is an error, never a partial message.
    int receive(std::string* text);
    // The message as a new text, or an empty text after an error.
    std::string receive();

    // 0 once the byte at offset equals value, polling every 0.25 s; timeout in seconds,
    // 0 for no limit. Otherwise a negative channel error code.
    int waitForSync(int offset, char value, int timeout);

    // Zeroes the whole image.
    void reset();

    // Forgets the recorded error and the stream's error state.
    void clear();

    // Records an error: error_code becomes code; text goes in front of the earlier texts,
    // which nest in parentheses. Returns code, or throws it in F_THROW mode.
    int setError(int code, const std::string& text);

    // Layout of this end, fixed at construction.
    const int in_offset;
    const int in_size;
    const int out_offset;
    const int out_size;
    const int in_flag_offset;
    const int out_flag_offset;
    const int image_size;

    bool sync_mode = false;
    int sync_timeout = 5;  // seconds
    int error_code = 0;
    std::string error_text;
    bool throw_errors = false;

private:
    // Opens the image with the given extra open mode (trunc: create or empty it), close-on-
    // exec; true when the stream is good after it.
    bool open_image(const std::string& path, std::ios::openmode extra);

    // The image file, and the stream over it; not open until open_image succeeds.
    std::unique_ptr<std::filebuf> image_file;
    std::unique_ptr<std::iostream> stream;
};

}  // namespace FloppyIONS
