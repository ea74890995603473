/*
 * Builds, once on first use, the fixed tables behind the camera client's capability queries: which
 * parameters each camera has, the lighting register values and coefficients, and the sensor size
 * of each model. Each table lives in a function-local static built by a lambda or a private
 * constructor. IsAvailable combines three bitsets with AND: one for the exact model, one for the
 * greatest firmware version key not above the camera's, and one for the greatest register-118 key
 * not above the camera's. Lighting lookups fall back to a shared empty map, and sensor sizes throw
 * for an unknown model.
 */
#include "camera/capability_tables.h"

#include <initializer_list>
#include <utility>

namespace {

using Row = KR4020ClientInherit1::Available::Row;
using Span = std::pair<int, int>;

// Sets every bit from first to last inclusive, so {{0, 13}, {31, 32}} sets 16 bits. A span with
// first greater than last sets nothing, and a bit at or past kCameraParameterCount makes
// bitset::set throw std::out_of_range.
Row Parameters(std::initializer_list<Span> spans) {
    Row row;
    for (const auto& [first, last] : spans) {
        for (int p = first; p <= last; ++p)
            row.set(static_cast<std::size_t>(p));
    }
    return row;
}

Row Plus(Row row, std::initializer_list<Span> spans) { return row | Parameters(spans); }

// Clears the spans' bits and leaves the rest of the row as it is.
Row Minus(Row row, std::initializer_list<Span> spans) { return row & ~Parameters(spans); }

template <typename Value>
using ByModel = std::map<uint32_t, Value>;

// Lighting index (0 = 50 Hz, 1 = 60 Hz) -> model -> register -> entry.
template <typename Entry>
using LightingTable = std::map<int32_t, ByModel<std::map<uint8_t, Entry>>>;

// Writes one register for each listed model at both indices. A later call for the same model and
// register overwrites the earlier value.
template <typename Entry>
void AddLighting(LightingTable<Entry>& table, std::initializer_list<uint32_t> models, uint8_t reg, Entry at50,
                 Entry at60) {
    for (uint32_t model : models) {
        table[0][model][reg] = at50;
        table[1][model][reg] = at60;
    }
}

// Model 4060 has two conformity registers, 4 and 88. The 4070 and 4080 use register 5 rather than
// 4.
const LightingTable<uint32_t>& ConformityTable() {
    static const LightingTable<uint32_t> table = [] {
        LightingTable<uint32_t> t;
        AddLighting<uint32_t>(t, {4010, 4110}, 4, 341, 284);
        AddLighting<uint32_t>(t, {4020}, 4, 270, 225);
        AddLighting<uint32_t>(t, {4030, 4130}, 4, 285, 237);
        AddLighting<uint32_t>(t, {4040, 4140}, 4, 238, 199);
        AddLighting<uint32_t>(t, {4050, 4150}, 4, 251, 209);
        AddLighting<uint32_t>(t, {4060}, 4, 235, 196);
        AddLighting<uint32_t>(t, {4060}, 88, 355, 296);
        AddLighting<uint32_t>(t, {4070, 4080}, 5, 272, 227);
        return t;
    }();
    return table;
}

using CoefPair = KR4020ClientInherit1::LightingCoefs::Pair;

// Models 4020, 4070 and 4080 have no coefficients, so Has is false for them and Entries returns
// the empty map.
const LightingTable<CoefPair>& CoefsTable() {
    static const LightingTable<CoefPair> table = [] {
        LightingTable<CoefPair> t;
        AddLighting<CoefPair>(t, {4010, 4110, 4030, 4130}, 4, {550000, 332}, {458333, 332});
        AddLighting<CoefPair>(t, {4040, 4140}, 4, {550000, 398}, {458333, 398});
        AddLighting<CoefPair>(t, {4050, 4150}, 4, {810000, 674}, {675000, 674});
        AddLighting<CoefPair>(t, {4060}, 4, {550000, 414}, {458333, 414});
        AddLighting<CoefPair>(t, {4060}, 88, {550000, 267}, {458333, 267});
        return t;
    }();
    return table;
}

template <typename Entry>
const std::map<uint8_t, Entry>& LightingRow(const LightingTable<Entry>& table, int32_t index, uint32_t model) {
    // Returning this static empty map keeps the returned reference valid when the index or model
    // is missing.
    static const std::map<uint8_t, Entry> empty;
    const auto byIndex = table.find(index);
    if (byIndex == table.end())
        return empty;
    const auto byModel = byIndex->second.find(model);
    return byModel == byIndex->second.end() ? empty : byModel->second;
}

struct SensorSize {
    uint32_t width;
    uint32_t height;
};

const ByModel<SensorSize>& SensorSizes() {
    static const ByModel<SensorSize> table = {
        {4010, {1280, 1024}}, {4110, {1280, 1024}}, {4020, {1536, 1140}}, {4030, {1600, 1200}},
        {4130, {1600, 1200}}, {4040, {2048, 1536}}, {4140, {2048, 1536}}, {4060, {2048, 1536}},
        {4050, {2592, 1944}}, {4150, {2592, 1944}}, {4070, {1600, 1200}}, {4080, {1600, 1200}},
    };
    return table;
}

const SensorSize& SizeOf(const KR4020ClientInherit1::Camera& camera) {
    const auto found = SensorSizes().find(camera.model);
    if (found == SensorSizes().end())
        throw EKRCameraUnknown("");
    return found->second;
}

}  // namespace

KR4020ClientInherit1::Available::Available() {
    // The 4020 row is the base set that the other model rows are derived from.
    const Row m4020 = Parameters({{0, 13}, {31, 32}, {53, 53}, {60, 61}, {65, 70}});
    const Row m4030 = Plus(m4020, {{14, 30}, {37, 42}, {44, 52}, {62, 64}});
    models_[4020] = m4020;
    for (uint32_t model : {4030u, 4010u, 4040u, 4050u})
        models_[model] = m4030;
    for (uint32_t model : {4110u, 4130u, 4140u, 4150u})
        models_[model] = Plus(m4030, {{71, 71}});
    models_[4060] = Plus(m4020, {{21, 23}, {29, 30}, {33, 36}, {43, 52}, {62, 62}});
    // The multi-sensor models take the 4030 set without 60–61 and add 54–59.
    const Row multiSensor = Plus(Minus(m4030, {{60, 61}}), {{54, 59}});
    models_[4070] = multiSensor;
    models_[4080] = multiSensor;

    // The version rows are cumulative: each step adds its span to the previous row. A camera at
    // version 52000 resolves to key 50217, whose row is the base plus 9–12 and 14–20.
    Row version = Parameters({{0, 8}, {13, 13}, {21, 23}, {29, 36}, {43, 43}, {53, 62}, {65, 71}});
    versions_[0] = version;
    const std::pair<uint32_t, Span> steps[] = {
        {40820, {9, 12}},  {50217, {14, 20}}, {52024, {24, 28}}, {52108, {37, 42}},
        {52109, {44, 44}}, {61215, {45, 52}}, {61705, {63, 64}},
    };
    for (const auto& [key, added] : steps) {
        version = Plus(version, {added});
        versions_[key] = version;
    }

    // Register-118 values 0 to 4 resolve to key 0, which lacks 37–42. Values of 5 and up resolve
    // to key 5, which has all of 0–71.
    register118_[0] = Minus(Parameters({{0, 71}}), {{37, 42}});
    register118_[5] = Parameters({{0, 71}});
}

const KR4020ClientInherit1::Available& KR4020ClientInherit1::Available::Instance() {
    static const Available table;
    return table;
}

bool KR4020ClientInherit1::Available::IsAvailable(CAMERA_PARAMETER parameter, const Camera& camera) {
    // This range check comes before bitset::test, which would otherwise throw for an out-of-range
    // position.
    if (parameter < 0 || parameter >= kCameraParameterCount)
        return false;
    const auto bit = static_cast<std::size_t>(parameter);
    const Available& table = Instance();
    const auto model = table.models_.find(camera.model);
    if (model == table.models_.end() || !model->second.test(bit))
        return false;
    // Both descending maps hold the key 0, so the lower bound always exists.
    if (!table.versions_.lower_bound(camera.version)->second.test(bit))
        return false;
    return table.register118_.lower_bound(camera.register118)->second.test(bit);
}

const KR4020ClientInherit1::LightingConformity::Row& KR4020ClientInherit1::LightingConformity::Entries(
    int32_t lightingIndex, uint32_t model) {
    return LightingRow(ConformityTable(), lightingIndex, model);
}

const KR4020ClientInherit1::LightingCoefs::Row& KR4020ClientInherit1::LightingCoefs::Entries(int32_t lightingIndex,
                                                                                             uint32_t model) {
    return LightingRow(CoefsTable(), lightingIndex, model);
}

bool KR4020ClientInherit1::LightingCoefs::Has(int32_t lightingIndex, uint32_t model) {
    const auto byIndex = CoefsTable().find(lightingIndex);
    return byIndex != CoefsTable().end() && byIndex->second.count(model) != 0;
}

// With {550000, 332} and x = 1268: 550000 / 1600 = 343.75, plus 0.5 gives 344.25, which truncates
// to 344.
int32_t KR4020ClientInherit1::LightingCoefs::Value(const Pair& pair, int32_t x) {
    const double v = static_cast<double>(pair.numerator) / static_cast<double>(x + pair.offset);
    return static_cast<int32_t>(v + 0.5);
}

uint32_t KR4020ClientInherit1::SensorSizeMax::Width(const Camera& camera) { return SizeOf(camera).width; }

uint32_t KR4020ClientInherit1::SensorSizeMax::Height(const Camera& camera) { return SizeOf(camera).height; }
