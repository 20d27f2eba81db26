// A first-in first-out queue of interleaved f32 samples that allocates only when a push
// outgrows it: taking samples out and clearing never free memory, so the real-time render
// callback can drain it. Not synchronised: the audio output guards it with its ring mutex.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace strandel {

class SampleRing {
public:
    // Appends the samples, growing the storage (to a power of two) when they do not fit.
    void push(std::span<const float> samples);

    // Takes up to out.size() samples from the front into `out`, each multiplied by `gain`, or as
    // 0.0 when `silent`; gives how many were taken. Places after those are left untouched.
    std::size_t take_into(std::span<float> out, float gain, bool silent);

    void clear() {
        head_ = 0;
        size_ = 0;
    }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return storage_.size(); }

private:
    void grow_to_fit(std::size_t wanted);

    std::vector<float> storage_;  // size is 0 or a power of two
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace strandel
