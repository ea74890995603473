// Image fetches through the camera client, JPEG and H.264, against the camera emulator across a
// link that loses, repeats, reorders and delays frames: a fetch that returns holds exactly what the
// same fetch gives over a clean link; every other one raised one of the client's own texts.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "camera/image_fetch.h"
#include "foundation/memory_stream.h"
#include "network/tftp_client.h"
#include "tests/camera/client_support.h"
#include "tests/fakecam/fake_camera.h"
#include "tests/faults/camera_faults.h"

namespace {

// After its third block an image is read with a third of this time-out.
constexpr uint32_t kTimeoutMs = 300;
constexpr int kFetchesPerCodec = 3;
constexpr std::size_t kImageBytes = 20000;

using Bytes = std::vector<uint8_t>;

fakecam::CameraImage Image(KR4020Client::Codec codec) {
    fakecam::CameraImage image;
    using Codec = fakecam::CameraImage::Codec;
    image.codec = codec == KR4020Client::kJpeg ? Codec::kJpeg : Codec::kH264;
    image.data.resize(kImageBytes);
    for (std::size_t i = 0; i < kImageBytes; ++i)
        image.data[i] = static_cast<uint8_t>(i * 13 + i / 509);
    return image;
}

class ImagesUnderFaults : public faults::CameraUnderFaults<> {
protected:
    void SetUp() override {
        CameraUnderFaults::SetUp();
        if (IsSkipped())
            return;
        client_test::Configure(*camera_, {.model = 4150, .firmware = 61705});
        MakeClient(kTimeoutMs);
        InClient([&] {
            client_->SetClock([] { return client_test::kStamp; });
            client_->SetOutputStream(stream_);
            client_->IdentifyCamera();
        });
    }

    // The bytes that one fetch left in the output stream.
    Bytes Fetch(KR4020Client::Codec codec) {
        int keyFrame = -1;
        client_->ImageDefault(codec, 0, keyFrame);
        return Bytes(stream_.Data(), stream_.Data() + stream_.Size());
    }

    GMemoryStream stream_;
};

TEST_F(ImagesUnderFaults, EveryFetchIsWhatACleanLinkGivesOrRaises) {
    const KR4020Client::Codec codecs[] = {KR4020Client::kJpeg, KR4020Client::kH264};
    std::vector<Bytes> clean;
    InClient([&] {
        for (const KR4020Client::Codec codec : codecs) {
            camera_->SetImage(Image(codec));
            clean.push_back(Fetch(codec));
        }
    });
    ASSERT_GT(clean[0].size(), kImageBytes);
    ASSERT_GT(clean[1].size(), kImageBytes);
    const auto limit = faults::TransferLimit(kImageBytes / KR4020ClientBase::kDefaultBlockSize + 2, kTimeoutMs,
                                             GIdTFTPClient::kToleratedTimeouts);

    for (const faults::Profile& profile : faults::Profiles())
        InClient([&] {
            SCOPED_TRACE(profile.name);
            Impair(profile);
            faults::Tally fetches;
            for (std::size_t c = 0; c < 2; ++c) {
                camera_->SetImage(Image(codecs[c]));
                for (int i = 0; i < kFetchesPerCodec; ++i) {
                    const std::string what =
                        std::string(profile.name) + (c == 0 ? ", JPEG " : ", H.264 ") + std::to_string(i);
                    Bytes got;
                    const faults::Attempt fetch =
                        faults::Try("fetch of " + what, limit, [&] { got = Fetch(codecs[c]); });
                    fetches.Add(fetch);
                    if (fetch.Done()) {
                        EXPECT_TRUE(got == clean[c]) << "a fetch of " << what << " that returned";
                    } else {
                        EXPECT_TRUE(faults::IsNetworkFailure(*fetch.failure)) << what << ": " << *fetch.failure;
                    }
                }
            }
            std::printf("%-13s images: %s; %s\n", profile.name, fetches.Summary().c_str(),
                        network_->Bridge().Counts().Text().c_str());
            // A repeated DATA is acknowledged again, and the camera answers a repeated ACK with the
            // next block again: over a link that repeats frames the copies of the later blocks of a long
            // read multiply until the client refuses the ninth copy of one. A clean failure, so only
            // the other faults must let most fetches through.
            if (profile.impairments.duplicate == 0) {
                EXPECT_GT(fetches.done, fetches.failed);
            }
            faults::ExpectFaultsMet(profile, network_->Bridge().Counts());
            network_->Bridge().Set({});
        });
}

}  // namespace
