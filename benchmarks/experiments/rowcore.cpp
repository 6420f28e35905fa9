// Times the row core alone (core/pngrows.cpp with the kernels it is built
// with) on inflated image data: each file is a 12-byte header (width,
// height, bytes per pixel, little-endian) and the stream. The stream is
// handed over in pieces of 512 KiB, as the inflater makes them; prints the
// minimum time of one decode over the repeats, in microseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/pngrows.hpp"

namespace {

class Pieces final : public mv::InflatedSource {
public:
    Pieces(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    Status next(const uint8_t** data, size_t* size) override {
        if (at_ >= size_) return Status::End;
        *data = data_ + at_;
        *size = std::min<size_t>(512 << 10, size_ - at_);
        at_ += *size;
        return Status::Piece;
    }

private:
    const uint8_t* data_;
    size_t size_, at_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const int repeats = std::atoi(argv[1]);
    for (int f = 2; f < argc; ++f) {
        std::ifstream in(argv[f], std::ios::binary);
        const std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), {});
        uint32_t header[3];
        std::memcpy(header, all.data(), sizeof header);
        const mv::PngRowGeometry g{header[0], header[1], header[2]};
        std::vector<uint8_t> pixels(g.pixelBytes()), scratch(g.scratchBytes());
        double best = 1e30;
        for (int r = 0; r < repeats; ++r) {
            Pieces source(all.data() + 12, all.size() - 12);
            const auto start = std::chrono::steady_clock::now();
            const mv::PngRowOutcome outcome = mv::decodePngRows(g, source, pixels.data(), scratch.data());
            const auto stop = std::chrono::steady_clock::now();
            if (outcome.kind != mv::PngRowOutcome::Kind::Done) return 1;
            best = std::min(best, std::chrono::duration<double, std::micro>(stop - start).count());
        }
        std::printf("%.1f\n", best);
    }
}
