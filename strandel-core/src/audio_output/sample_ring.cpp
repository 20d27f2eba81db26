/*
 * A circular buffer whose power-of-two size lets a bit mask wrap indices; pushes write behind the
 * queued samples and takes advance the head.
 */
#include "audio_output/sample_ring.h"

#include <algorithm>

namespace strandel {

void SampleRing::grow_to_fit(std::size_t wanted) {
    if (wanted <= storage_.size()) return;
    // Doubling from 4096 keeps the size a power of two: 5000 wanted gives 8192.
    std::size_t capacity = std::max<std::size_t>(storage_.size(), 4096);
    while (capacity < wanted) capacity *= 2;
    std::vector<float> grown(capacity);
    // Unwraps the queue to index 0: with size 4096, head 4000 and 200 queued, 96 come from the
    // end, then 104 from the start.
    const std::size_t first = std::min(size_, storage_.size() - head_);
    std::copy_n(storage_.begin() + static_cast<std::ptrdiff_t>(head_), first, grown.begin());
    std::copy_n(storage_.begin(), size_ - first, grown.begin() + static_cast<std::ptrdiff_t>(first));
    storage_.swap(grown);
    head_ = 0;
}

void SampleRing::push(std::span<const float> samples) {
    // Must precede the mask and tail, since growing changes both.
    grow_to_fit(size_ + samples.size());
    const std::size_t mask = storage_.size() - 1;
    std::size_t tail = (head_ + size_) & mask;
    for (const float sample : samples) {
        storage_[tail] = sample;
        tail = (tail + 1) & mask;
    }
    size_ += samples.size();
}

std::size_t SampleRing::take_into(std::span<float> out, float gain, bool silent) {
    const std::size_t taken = std::min(out.size(), size_);
    if (taken == 0) return 0;
    const std::size_t mask = storage_.size() - 1;
    for (std::size_t i = 0; i < taken; ++i) {
        out[i] = silent ? 0.0f : storage_[(head_ + i) & mask] * gain;
    }
    // Silenced samples are consumed too.
    head_ = (head_ + taken) & mask;
    size_ -= taken;
    return taken;
}

}  // namespace strandel
