#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "app/product_identity.h"

// The camera models the model-name table knows; 0 and 1 are not used.
enum CAMERA_MODEL : uint8_t {
    cm4010 = 2,
    cm4020 = 3,
    cm4030 = 4,
    cm4040 = 5,
    cm4060 = 6,
    cm4050 = 7,
    cm4080 = 8,
    cm4070 = 9,
    cm4110 = 10,
    cm4130 = 11,
    cm4140 = 12,
    cm4150 = 13,
    cm4065 = 14,
    cm4085 = 15,
    cm4075 = 16,
};

// The model of a camera's model code; a code the table does not list counts as 4020.
CAMERA_MODEL ToCameraModel(int code);
// The name the camera list shows for a model code, for the vendor of this build.
std::string ModelName(int code);
std::string ModelNameOf(CAMERA_MODEL model, bool dn, bool ai, bool category4);

// Model names per vendor: built in, or all of them from a "Models.dat" file when one with a
// valid header is there. The vendor is the one whose key occurs in the build's company name.
class ConformityModelTextForProducer final {
public:
    using Names = std::map<CAMERA_MODEL, std::string>;
    using Vendors = std::map<std::string, Names>;

    // The build's own identity and the companion application's "Models.dat".
    ConformityModelTextForProducer();
    ConformityModelTextForProducer(Producer producer, const std::string& modelsPath);

    std::string Text(CAMERA_MODEL model, bool dn, bool ai, bool category4) const;
    // The name from the first vendor, in key order, whose key occurs in the company text.
    static std::string VendorText(const Vendors& vendors, const std::string& company, CAMERA_MODEL model);
    static std::string MapText(const Names& names, CAMERA_MODEL model);

private:
    // False when the file is missing or has no valid header.
    bool ReadModelsFile(const std::string& path);
    void AddBuiltInVendors();

    Producer producer_;
    Names numeric_;
    Vendors plain_;
    Vendors ai_;
    Vendors dn_;
    Vendors category4_;
};
