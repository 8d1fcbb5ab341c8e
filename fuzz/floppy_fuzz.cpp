// Both ends of the floppy channel reading an image the guest wrote: the input is the whole
// image file, of any size and content. Each end must either take exactly the bytes of its
// incoming area up to the first zero (the whole area when there is none) and lower the flag,
// or report a stream error, and never read outside the file.
#include "floppyio.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

using namespace FloppyIONS;

namespace {

constexpr size_t AREA = 14335;

struct End {
    int flags;
    size_t area_offset;
    size_t flag_offset;
};
const End ENDS[] = {
    {F_NOCREATE | F_NORESET, AREA, 2 * AREA + 1},               // host end
    {F_NOCREATE | F_NORESET | F_REVERSED, 0, 2 * AREA},         // guest end
};

const std::string& image_path() {
    static const std::string path = "/tmp/floppy_fuzz." + std::to_string(getpid()) + ".img";
    return path;
}

void write_image(const std::string& bytes) {
    std::ofstream out(image_path(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_image() {
    std::ifstream in(image_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void check(bool condition) {
    if (!condition) __builtin_trap();
}

void receive_once(const std::string& image, const End& end, bool sync) {
    write_image(image);
    FloppyIO channel(image_path(), end.flags | (sync ? F_SYNC : 0));
    check(channel.ready());
    std::string got;
    const int result = channel.receive(&got);

    const bool area_complete = image.size() >= end.area_offset + AREA;
    const bool flag_present = image.size() > end.flag_offset;
    if (sync && !flag_present) {
        check(result == FLOPPY_STREAM_NOT_GOOD);
        return;
    }
    if (!area_complete) {
        check(result == FLOPPY_STREAM_NOT_GOOD);
        check(!channel.ready());
        return;
    }
    std::string expected = image.substr(end.area_offset, AREA);
    expected = expected.substr(0, expected.find('\0'));
    check(result == static_cast<int>(expected.size()));
    check(got == expected);
    const std::string after = read_image();
    check(after.size() > end.flag_offset && after[end.flag_offset] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string image(reinterpret_cast<const char*>(data), size);
    for (const End& end : ENDS) {
        receive_once(image, end, false);
        // A sync receive only waits when the flag byte is there and not yet raised.
        const bool would_wait = image.size() > end.flag_offset && image[end.flag_offset] != 1;
        if (!would_wait) receive_once(image, end, true);
    }
    // The fuzzer ends without running exit handlers, so no image is left behind this way.
    unlink(image_path().c_str());
    return 0;
}
