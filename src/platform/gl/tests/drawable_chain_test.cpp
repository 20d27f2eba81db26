// The drawables on the software device: a context is made without any display server, a
// cleared drawable reads back as B, G, R bytes, at most two pictures wait unshown, and a new
// configuration changes the drawable's size.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/gl/drawable_chain.h"
#include "platform/gl/gl_context.h"

namespace kelvoro::gl {
namespace {

class DrawableChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = GlContext::create("test");
        ASSERT_TRUE(created) << created.error();
        device_ = *created;
        chain_.configure(device_, config(8, 4));
    }

    static SurfaceConfiguration config(std::uint32_t w, std::uint32_t h) {
        SurfaceConfiguration c;
        c.format = TextureFormat::Rgba8Unorm;
        c.width = w;
        c.height = h;
        return c;
    }

    static void clear_to(const Drawable& d, float r, float g, float b) {
        glBindFramebuffer(GL_FRAMEBUFFER, d.framebuffer);
        glViewport(0, 0, static_cast<GLsizei>(d.width), static_cast<GLsizei>(d.height));
        glClearColor(r, g, b, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }

    std::shared_ptr<GlContext> device_;
    std::shared_ptr<PresentQueue> queue_ = std::make_shared<PresentQueue>(2);
    int queued_calls_ = 0;
    DrawableChain chain_{queue_, [this] { ++queued_calls_; }};
};

TEST_F(DrawableChainTest, PresentedPictureReadsBackAsBgr) {
    auto drawable = chain_.acquire();
    ASSERT_TRUE(drawable);
    clear_to(*drawable, 1.0f, 0.5f, 0.0f);
    drawable->present();
    auto image = queue_->take_oldest();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 8u);
    EXPECT_EQ(image->height, 4u);
    ASSERT_EQ(image->bgrx.size(), 8u * 4u * 4u);
    EXPECT_EQ(image->bgrx[0], 0);
    EXPECT_NEAR(image->bgrx[1], 128, 1);
    EXPECT_EQ(image->bgrx[2], 255);
    EXPECT_EQ(image->bgrx[3], 255);
}

// The view tells which video frame reached the screen, and when: once per picture painted, and
// only for a picture of a frame (not the black one drawn before the first).
TEST_F(DrawableChainTest, APaintedPictureTellsItsFramesTimeOnce) {
    const auto at = std::chrono::steady_clock::now();
    auto first = chain_.acquire();
    ASSERT_TRUE(first);
    clear_to(*first, 0.0f, 0.0f, 0.0f);  // no frame yet
    first->present();
    ASSERT_FALSE(queue_->advance());
    queue_->note_painted(queue_->shown(), at);
    EXPECT_FALSE(queue_->take_painted());

    auto second = chain_.acquire();
    ASSERT_TRUE(second);
    second->pts = 2.5;
    clear_to(*second, 1.0f, 1.0f, 1.0f);
    second->present();
    EXPECT_FALSE(queue_->take_painted());  // queued, not painted yet
    ASSERT_FALSE(queue_->advance());
    queue_->note_painted(queue_->shown(), at + std::chrono::milliseconds(7));
    queue_->note_painted(queue_->shown(), at + std::chrono::milliseconds(20));  // painted again
    const auto painted = queue_->take_painted();
    ASSERT_TRUE(painted);
    EXPECT_EQ(painted->pts, 2.5);
    EXPECT_EQ(painted->at, at + std::chrono::milliseconds(7));
    EXPECT_FALSE(queue_->take_painted());
}

TEST_F(DrawableChainTest, AnSrgbDrawableReadsBackItsStoredBytesWithTheConversionOff) {
    SurfaceConfiguration srgb = config(8, 4);
    srgb.format = TextureFormat::Rgba8UnormSrgb;
    chain_.configure(device_, srgb);
    auto drawable = chain_.acquire();
    ASSERT_TRUE(drawable);
    ASSERT_TRUE(drawable->srgb);
    glEnable(GL_FRAMEBUFFER_SRGB);  // as the renderer leaves it after drawing
    clear_to(*drawable, 0.5f, 0.5f, 0.5f);  // linear 0.5 is stored encoded as 188
    drawable->present();
    EXPECT_FALSE(glIsEnabled(GL_FRAMEBUFFER_SRGB)) << "a driver may decode sRGB on read while it is on";
    auto image = queue_->take_oldest();
    ASSERT_TRUE(image);
    EXPECT_NEAR(image->bgrx[0], 188, 1);
    EXPECT_NEAR(image->bgrx[2], 188, 1);
}

TEST_F(DrawableChainTest, TwoUnshownPicturesBlockAcquireUntilOneIsShown) {
    for (int i = 0; i < 2; ++i) {
        auto drawable = chain_.acquire();
        ASSERT_TRUE(drawable);
        drawable->present();
    }
    EXPECT_EQ(queued_calls_, 1);  // only the picture that found the queue empty asks for a redraw
    auto blocked = chain_.acquire();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(status_name(blocked.error()), "Timeout");

    EXPECT_TRUE(queue_->advance());  // one more waits
    EXPECT_TRUE(chain_.acquire());
    EXPECT_FALSE(queue_->advance());
    EXPECT_EQ(queue_->unshown(), 0u);
    EXPECT_TRUE(queue_->shown());
}

TEST_F(DrawableChainTest, AcquireTakesTheRoomThatAPictureShownMeanwhileLeaves) {
    // A chain whose wait outlasts any scheduling delay of a loaded machine.
    auto queue = std::make_shared<PresentQueue>(2);
    DrawableChain chain(queue, nullptr, std::chrono::seconds(20));
    chain.configure(device_, config(8, 4));
    for (int i = 0; i < 2; ++i) {
        auto drawable = chain.acquire();
        ASSERT_TRUE(drawable);
        drawable->present();
    }
    // The view shows a picture a moment after the player found the queue full.
    std::thread view([queue] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        queue->advance();
    });
    const auto started = std::chrono::steady_clock::now();
    auto drawable = chain.acquire();
    view.join();
    ASSERT_TRUE(drawable) << "acquire gave up before the view showed a picture";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(queue->unshown(), 1u);
}

TEST_F(DrawableChainTest, AcquireGivesUpAfterItsShortWaitWhenNoPictureIsShown) {
    for (int i = 0; i < 2; ++i) {
        auto drawable = chain_.acquire();
        ASSERT_TRUE(drawable);
        drawable->present();
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(chain_.acquire());
    EXPECT_GE(std::chrono::steady_clock::now() - started, DrawableChain::kRoomWait);
    EXPECT_EQ(queue_->unshown(), 2u);
}

TEST_F(DrawableChainTest, NewConfigurationResizesTheDrawable) {
    auto first = chain_.acquire();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 8u);
    chain_.configure(device_, config(3, 5));
    auto second = chain_.acquire();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->width, 3u);
    EXPECT_EQ(second->height, 5u);
    clear_to(*second, 0.0f, 0.0f, 1.0f);
    second->present();
    auto image = queue_->take_oldest();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->bgrx.size(), 3u * 5u * 4u);
    EXPECT_EQ(image->bgrx[0], 255);
}

// Releasing the spares keeps the shown picture and the waiting one intact; presenting goes on.
TEST_F(DrawableChainTest, ReleasingSparePicturesKeepsWhatTheViewHoldsAndPresentingGoesOn) {
    const float colours[3][3] = {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
    for (const auto& c : colours) {  // red shown, then green shown; blue waits
        auto drawable = chain_.acquire();
        ASSERT_TRUE(drawable);
        clear_to(*drawable, c[0], c[1], c[2]);
        drawable->present();
        if (&c != &colours[2]) queue_->advance();
    }
    chain_.release_spare_pictures();
    ASSERT_TRUE(queue_->shown());
    EXPECT_EQ(queue_->shown()->bgrx[1], 255) << "the shown green picture was not overwritten";
    ASSERT_EQ(queue_->unshown(), 1u);

    auto drawable = chain_.acquire();  // a new picture, not the shown or the waiting one
    ASSERT_TRUE(drawable);
    clear_to(*drawable, 1.0f, 1.0f, 1.0f);
    drawable->present();
    EXPECT_EQ(queue_->shown()->bgrx[1], 255);
    EXPECT_EQ(queue_->shown()->bgrx[0], 0);
    auto waiting = queue_->take_oldest();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->bgrx[0], 255) << "blue still waits first";
    EXPECT_EQ(waiting->bgrx[2], 0);
}

}  // namespace
}  // namespace kelvoro::gl
