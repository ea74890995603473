#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class GStream;

// Image resolutions. The value 4 has no name: it keys the quality of the image being fetched.
enum IMAGE_RESOLUTION : int8_t {
    imFULL = 0,
    imHALF = 1,
    imZOOM = 3,
};

// The quality level of each resolution, the camera's quality-to-factor row and the JPEG headers
// made from them. KR4020Calculate names this class KR4020Calculate::Quality.
class KR4020CalculateQuality final {
public:
    // Picture size and quality level of one finished header.
    struct HeaderInfo {
        int32_t width = 0;
        int32_t height = 0;
        int32_t quality = 0;
        auto operator<=>(const HeaderInfo&) const = default;
    };

    // Quality level -> scale factor of the base quantisation tables.
    using FactorRow = std::map<int32_t, float>;
    // Firmware version -> row, greatest version first: lower_bound finds the row that applies.
    using ConformityTable = std::map<uint32_t, FactorRow, std::greater<uint32_t>>;
    static const ConformityTable Conformity;

    // Local wall-clock time of the capture stamp.
    struct LocalTime {
        int year = 0;
        int month = 0;
        int day = 0;
        int hour = 0;
        int minute = 0;
        int second = 0;
    };
    using Clock = std::function<LocalTime()>;
    static LocalTime SystemLocalTime();

    static constexpr int kHeaderSize = 1105;
    static constexpr int kRestartInterval = 16;
    // Offsets of the two capture stamps inside the header.
    static constexpr int kDateTimeOriginal = 368;
    static constexpr int kDateTimeDigitized = 388;

    KR4020CalculateQuality();

    // Empties the header cache and selects the factor row of this firmware version.
    void SetVersion(uint32_t firmwareVersion);
    void SetQuality(IMAGE_RESOLUTION resolution, int level);
    int GetQuality(IMAGE_RESOLUTION resolution);

    // Makes the header for this size and level current and stamps the local time into it.
    void PrepareHeader(int width, int height, int level);
    void PrepareHeader(int width, int height, IMAGE_RESOLUTION resolution);
    static void BuildHeader(std::vector<uint8_t>& header, int width, int height, int restartInterval,
                            float luminanceFactor, float chrominanceFactor);
    // Writes the current header at the stream's position; nothing before the first prepare.
    void WriteHeader(GStream& stream) const;

    // Replaces the time source of the stamps (the local system time by default).
    void SetClock(Clock clock);
    std::size_t CachedHeaders() const { return cache_.size(); }

private:
    using Header = std::shared_ptr<std::vector<uint8_t>>;

    int32_t restartInterval_ = kRestartInterval;
    std::map<IMAGE_RESOLUTION, int32_t> quality_;
    std::map<HeaderInfo, Header> cache_;
    // Shared with its cache entry, so it outlives a cache reset until the next prepare.
    Header current_;
    FactorRow factors_;
    Clock clock_;
};
