/*
 * Repairs mastering configurations and converts them to and from a fixed-size byte record, all
 * driven by two tables of field descriptors. Each descriptor carries a member's range, default,
 * repair rule, record offset and a getter and setter that pass the value as a float, so the loops
 * here need no knowledge of single members. Writing stores the members as they stand, while
 * reading ends in normalizeConfig, which clamps, replaces bad choices and sorts the bands. The
 * record layout is checked against the tables at compile time.
 */
#include "config/config.h"

#include <bit>
#include <cmath>
#include <iterator>

namespace ostrel {

// NaN and both infinities give lo, so even positive infinity lands at the bottom of the range. The
// finite test comes first because NaN fails both comparisons and would otherwise be returned
// unchanged.
float clampFinite(float x, float lo, float hi) {
    if (!std::isfinite(x)) return lo;
    if (x < lo) return lo;
    if (x > hi) return hi;
    return x;
}

MasteringConfig defaultConfig() { return MasteringConfig{}; }

namespace {

// A descriptor from a row; path is how the member is reached from its owner (".", ".compressor." ...).
#define OSTREL_DESCRIPTOR(Owner, groupId, path, member, ctype, kindId, repairId, lo, hi, def, step, unit, label, \
                          offset, options)                                                                  \
    FieldDescriptor<Owner>{ConfigGroup::groupId,                                                             \
                           #member,                                                                          \
                           label,                                                                            \
                           unit,                                                                             \
                           FieldKind::kindId,                                                                \
                           FieldRepair::repairId,                                                            \
                           static_cast<float>(lo),                                                           \
                           static_cast<float>(hi),                                                           \
                           fieldToNumber<ctype>(def),                                                        \
                           static_cast<float>(step),                                                         \
                           offset,                                                                           \
                           options,                                                                          \
                           [](const Owner& o) { return fieldToNumber(o path member); },                      \
                           [](Owner& o, float v) { o path member = fieldFromNumber<ctype>(v); }},

// Each wrapper fixes the owner type, group and access path, and the field lists supply the
// remaining arguments. The path is placed between object and member, so a compressor row reads
// o.compressor.member.
#define OSTREL_EQ_ROW(...) OSTREL_DESCRIPTOR(MasteringConfig, Eq, ., __VA_ARGS__)
#define OSTREL_COMPRESSOR_ROW(...) OSTREL_DESCRIPTOR(MasteringConfig, Compressor, .compressor., __VA_ARGS__)
#define OSTREL_COLOR_ROW(...) OSTREL_DESCRIPTOR(MasteringConfig, Color, .color., __VA_ARGS__)
#define OSTREL_WIDTH_ROW(...) OSTREL_DESCRIPTOR(MasteringConfig, Width, .width., __VA_ARGS__)
#define OSTREL_OUTPUT_ROW(...) OSTREL_DESCRIPTOR(MasteringConfig, Output, .output., __VA_ARGS__)
#define OSTREL_BAND_ROW(...) OSTREL_DESCRIPTOR(EqBand, Eq, ., __VA_ARGS__)

// Rows of one group must stay next to each other, since configGroupFields returns a single
// contiguous run. Offsets here count from the start of the record.
constexpr ConfigField kConfigFieldTable[] = {
    OSTREL_EQ_FIELDS(OSTREL_EQ_ROW)               //
    OSTREL_COMPRESSOR_FIELDS(OSTREL_COMPRESSOR_ROW)  //
    OSTREL_COLOR_FIELDS(OSTREL_COLOR_ROW)         //
    OSTREL_WIDTH_FIELDS(OSTREL_WIDTH_ROW)         //
    OSTREL_OUTPUT_FIELDS(OSTREL_OUTPUT_ROW)       //
};

// Band offsets count from the start of a slot; store and load add the slot's own position.
constexpr BandField kBandFieldTable[] = {OSTREL_BAND_FIELDS(OSTREL_BAND_ROW)};

#undef OSTREL_EQ_ROW
#undef OSTREL_COMPRESSOR_ROW
#undef OSTREL_COLOR_ROW
#undef OSTREL_WIDTH_ROW
#undef OSTREL_OUTPUT_ROW
#undef OSTREL_BAND_ROW
#undef OSTREL_DESCRIPTOR

constexpr std::size_t kBandCountOffset = 0;  // unsigned 32-bit

// Bytes a member takes in the record. This must agree with store and load, which move four bytes
// for a float and one for any other kind.
constexpr std::size_t widthOf(FieldKind kind) { return kind == FieldKind::Float ? 4 : 1; }

// The record's layout follows from the rows: every member inside the record or its slot, no two
// overlapping, the slots between the band count and the first section member, and exactly the
// reserved bytes left over.
template <typename Field, std::size_t N, std::size_t R>
constexpr bool coversExactly(const Field (&fields)[N], std::size_t begin, std::size_t end,
                             const std::size_t (&reserved)[R]) {
    // One mark per byte. A float at offset 8 claims bytes 8 to 11, so a flag at 10 would find its
    // byte taken and fail the check.
    bool used[kSharedConfigRecordSize] = {};
    for (const Field& f : fields) {
        for (std::size_t i = f.offset; i < f.offset + widthOf(f.kind); ++i) {
            if (i < begin || i >= end || used[i]) return false;
            used[i] = true;
        }
    }
    // Reserved bytes are claimed like members, so a new member placed on one fails until that byte
    // is taken off the reserved list.
    for (std::size_t i : reserved) {
        if (used[i]) return false;
        used[i] = true;
    }
    // A byte that is neither a member nor reserved also fails, so gaps in the layout have to be
    // declared.
    for (std::size_t i = begin; i < end; ++i)
        if (!used[i]) return false;
    return true;
}
// The first check covers a single slot with slot-relative offsets; the second covers the record
// from the end of the last slot onwards. A row with a wrong offset therefore stops the build.
static_assert(coversExactly(kBandFieldTable, 0, kBandSlotSize, kBandSlotReservedBytes));
static_assert(coversExactly(kConfigFieldTable, kBandSlotsOffset + kBandSlotSize * kMaxEqBands, kSharedConfigRecordSize,
                            kRecordReservedBytes));

// Normalisation of one member: floats into their range, a choice among its options; flags and codes
// stay as they are.
template <typename Owner>
void repair(const FieldDescriptor<Owner>& f, Owner& owner) {
    // A value that is not among the options becomes the default, not the nearest option. Range
    // codes pass through here untouched; load checks those.
    if (f.repair == FieldRepair::Clamp)
        f.set(owner, clampFinite(f.get(owner), f.min, f.max));
    else if (f.repair == FieldRepair::Choice && !f.allows(f.get(owner)))
        f.set(owner, f.defaultValue);
}

// Little-endian accessors, independent of the host's byte order.
void putU32(SharedConfigRecord& r, std::size_t offset, std::uint32_t v) {
    // The lowest byte goes first: 1000, which is 0x3E8, is stored as E8 03 00 00.
    r.bytes[offset + 0] = static_cast<std::uint8_t>(v);
    r.bytes[offset + 1] = static_cast<std::uint8_t>(v >> 8);
    r.bytes[offset + 2] = static_cast<std::uint8_t>(v >> 16);
    r.bytes[offset + 3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t getU32(const SharedConfigRecord& r, std::size_t offset) {
    // Each byte is widened to unsigned before the shift; it would otherwise be promoted to a
    // signed int, and a top byte of 128 or more would reach the sign bit.
    return static_cast<std::uint32_t>(r.bytes[offset]) | (static_cast<std::uint32_t>(r.bytes[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(r.bytes[offset + 2]) << 16) |
           (static_cast<std::uint32_t>(r.bytes[offset + 3]) << 24);
}

// A member into the record at base + its offset: floats as their bits, flags as 0 or 1, codes as
// their byte.
template <typename Owner>
void store(const FieldDescriptor<Owner>& f, const Owner& owner, SharedConfigRecord& r, std::size_t base) {
    const float v = f.get(owner);
    if (f.kind == FieldKind::Float)
        putU32(r, base + f.offset, std::bit_cast<std::uint32_t>(v));
    else
        r.bytes[base + f.offset] = static_cast<std::uint8_t>(v);  // a flag reads 0 or 1, a code its byte
}

// A member from the record: a flag is any non-zero byte; a code outside its range reads as the default.
template <typename Owner>
void load(const FieldDescriptor<Owner>& f, Owner& owner, const SharedConfigRecord& r, std::size_t base) {
    // The float's bits are taken as they are, so this can yield NaN or a value out of range;
    // fromSharedRecord leaves that to normalizeConfig.
    if (f.kind == FieldKind::Float) {
        f.set(owner, std::bit_cast<float>(getU32(r, base + f.offset)));
        return;
    }
    // Codes are checked here because repair does nothing for the Range rule. A Choice byte passes
    // through and is checked against its options later.
    const std::uint8_t byte = r.bytes[base + f.offset];
    if (f.kind == FieldKind::Bool)
        f.set(owner, byte != 0 ? 1.0f : 0.0f);
    else if (f.repair == FieldRepair::Range && (byte < f.min || byte > f.max))
        f.set(owner, f.defaultValue);
    else
        f.set(owner, static_cast<float>(byte));
}

bool isCutType(EqBandType type) { return type == EqBandType::LowCut || type == EqBandType::HighCut; }

}  // namespace

// The spans view static tables, so they stay valid for the whole program and can be kept by
// callers.
std::span<const ConfigField> configFields() { return kConfigFieldTable; }
std::span<const BandField> bandFields() { return kBandFieldTable; }

// Finds the first row of the group, then extends to the first row of another. A group without rows
// gives an empty span at the table's end.
std::span<const ConfigField> configGroupFields(ConfigGroup group) {
    const ConfigField* first = std::begin(kConfigFieldTable);
    while (first != std::end(kConfigFieldTable) && first->group != group) ++first;
    const ConfigField* last = first;
    while (last != std::end(kConfigFieldTable) && last->group == group) ++last;
    return {first, last};
}

// Works on a copy and returns it. Only bands below the capped count are repaired and sorted; later
// entries in the array are left as they were.
MasteringConfig normalizeConfig(const MasteringConfig& input) {
    MasteringConfig c = input;
    if (c.bandCount > kMaxEqBands) c.bandCount = kMaxEqBands;
    const std::size_t count = static_cast<std::size_t>(c.bandCount);

    // Repair has to come before the sort: a NaN frequency compares false with everything and would
    // leave the bands out of order.
    for (std::size_t i = 0; i < count; ++i) {
        EqBand& b = c.bands[i];
        for (const BandField& f : kBandFieldTable) repair(f, b);
        if (isCutType(b.type)) b.gainDb = 0.0f;  // a cut has no gain
    }

    // Stable insertion sort by ascending frequency: equal frequencies keep their order.
    for (std::size_t i = 1; i < count; ++i) {
        // Only strictly higher frequencies move up, which keeps ties in place: 500 (first), 100,
        // 500 (second) becomes 100, 500 (first), 500 (second).
        const EqBand key = c.bands[i];
        std::size_t j = i;
        while (j > 0 && c.bands[j - 1].frequency > key.frequency) {
            c.bands[j] = c.bands[j - 1];
            --j;
        }
        c.bands[j] = key;
    }

    for (const ConfigField& f : kConfigFieldTable) repair(f, c);
    return c;
}

// Only the band count is limited here, to keep slot writes inside the record; the member values
// are not repaired.
SharedConfigRecord toSharedRecord(const MasteringConfig& config) {
    SharedConfigRecord r{};  // every reserved byte and unused slot is zero
    const std::uint32_t count =
        static_cast<std::uint32_t>(config.bandCount < kMaxEqBands ? config.bandCount : kMaxEqBands);
    putU32(r, kBandCountOffset, count);
    for (std::uint32_t i = 0; i < count; ++i)
        for (const BandField& f : kBandFieldTable) store(f, config.bands[i], r, kBandSlotsOffset + kBandSlotSize * i);
    // The base is 0 because these offsets are already absolute, unlike those of the bands.
    for (const ConfigField& f : kConfigFieldTable) store(f, config, r, 0);
    return r;
}

// Starts from the defaults, so bands beyond the stored count keep default values instead of
// whatever their slots hold.
MasteringConfig fromSharedRecord(const SharedConfigRecord& record) {
    MasteringConfig c = defaultConfig();
    // The stored count is capped before it is used as a loop bound, so 4294967295 reads as
    // kMaxEqBands and no slot outside the record is touched.
    const std::uint32_t stored = getU32(record, kBandCountOffset);
    c.bandCount = stored < kMaxEqBands ? stored : kMaxEqBands;
    for (std::size_t i = 0; i < c.bandCount; ++i)
        for (const BandField& f : kBandFieldTable) load(f, c.bands[i], record, kBandSlotsOffset + kBandSlotSize * i);
    for (const ConfigField& f : kConfigFieldTable) load(f, c, record, 0);
    // Normalising comes last, once every member is loaded. It may also reorder the bands, so their
    // indices need not match the record's slots.
    return normalizeConfig(c);
}

}  // namespace ostrel
