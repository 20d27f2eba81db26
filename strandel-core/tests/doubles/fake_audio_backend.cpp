/*
 * Plays the part of an audio device in memory: the host hands out a device, and building a stream
 * stores its configuration and callbacks in a control object shared by the stream and the host.
 * Playing, pausing or destroying the stream changes flags in that object, which decide whether the
 * test's hand-run rendering and device loss reach the callbacks. Its mutex stays held while a
 * callback runs, so a callback must not call back into the stream or the control. The device keeps
 * a reference to the host, which must outlive it.
 */
#include "doubles/fake_audio_backend.h"

namespace strandel::audio_backend {

bool FakeStreamControl::running() const {
    std::lock_guard lock(mutex_);
    // Destroying the stream leaves running_ as it was, so both flags are needed.
    return running_ && !released_;
}

bool FakeStreamControl::released() const {
    std::lock_guard lock(mutex_);
    return released_;
}

int FakeStreamControl::play_calls() const {
    std::lock_guard lock(mutex_);
    return play_calls_;
}

std::optional<std::vector<float>> FakeStreamControl::render(std::size_t samples) {
    std::lock_guard lock(mutex_);
    if (!running_ || released_) return std::nullopt;
    std::vector<float> buffer(samples, 0.5f);  // not silence: the callback must write every place
    data_(buffer);
    return buffer;
}

void FakeStreamControl::lose_device(std::string_view text) {
    std::lock_guard lock(mutex_);
    // A released stream reports no error, as its owner may be gone.
    if (released_) return;
    running_ = false;
    error_(text);
}

class FakeStream final : public OutputStream {
public:
    FakeStream(std::shared_ptr<FakeStreamControl> control, double delay) : control_(std::move(control)), delay_(delay) {}
    ~FakeStream() override {
        // Waits for a render or error callback in progress; once this returns, neither runs again.
        // The lock ends with the body, before control_ is dropped, so the mutex is still alive
        // when unlocked.
        std::lock_guard lock(control_->mutex_);
        control_->released_ = true;
    }
    Done play() override {
        std::lock_guard lock(control_->mutex_);
        ++control_->play_calls_;
        control_->running_ = true;
        return common::Unit{};
    }
    Done pause() override {
        std::lock_guard lock(control_->mutex_);
        control_->running_ = false;
        return common::Unit{};
    }
    double delay_seconds() const override { return delay_; }

private:
    std::shared_ptr<FakeStreamControl> control_;
    const double delay_;
};

class FakeDevice final : public OutputDevice {
public:
    explicit FakeDevice(FakeAudioHost& host) : host_(host) {}

    Outcome<std::vector<ConfigRange>> supported_output_configs() override {
        if (!host_.spec_.ranges) return common::unexpected(std::string("fake: ranges not listed"));
        return *host_.spec_.ranges;
    }

    Outcome<StreamConfig> default_output_config() override {
        if (!host_.spec_.default_config) return common::unexpected(std::string("fake: no default configuration"));
        return *host_.spec_.default_config;
    }

    Outcome<std::unique_ptr<OutputStream>> build_output_stream(StreamConfig config, DataCallback data,
                                                               ErrorCallback error) override {
        // Checked before a control is made, so a failed build leaves last_stream() at the stream
        // built before.
        if (host_.spec_.build_error) return common::unexpected(*host_.spec_.build_error);
        auto control = std::make_shared<FakeStreamControl>();
        // No lock is needed for these fields: nobody else has the control until it is stored in
        // the host below.
        control->config_ = config;
        control->data_ = std::move(data);
        control->error_ = std::move(error);
        {
            std::lock_guard lock(host_.mutex_);
            host_.last_stream_ = control;
        }
        // The delay is copied here, so changing it on the host affects later streams only.
        return std::unique_ptr<OutputStream>(std::make_unique<FakeStream>(std::move(control), host_.stream_delay_));
    }

private:
    FakeAudioHost& host_;
};

std::unique_ptr<OutputDevice> FakeAudioHost::default_output_device() {
    if (!spec_.present) return nullptr;
    return std::make_unique<FakeDevice>(*this);
}

std::shared_ptr<FakeStreamControl> FakeAudioHost::last_stream() const {
    std::lock_guard lock(mutex_);
    return last_stream_;
}

}  // namespace strandel::audio_backend
