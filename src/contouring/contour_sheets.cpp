// Sheet stage: which crossing edges of each boundary cell belong to one piece of surface,
// so that a cell the surface passes through more than once gets a vertex per piece and no
// vertex or edge of the output joins two pieces.
#include <array>

#include "contouring/contouring.h"

namespace torv {

namespace {

// The sheet map of a cell config (as CellSheets::map holds it).
TORV_HD inline uint32_t sheetMapOf(uint32_t config) {
    uint8_t sheet[12];
    const int sheets = contouring::cellSheets(config, sheet);
    uint32_t m = uint32_t(sheets) << 24;
    for (int e = 0; e < 12; ++e)
        if (sheet[e] != 0xFF) m |= uint32_t(sheet[e]) << (2 * e);
    return m;
}

}  // namespace

// Entry p becomes the sheet map of boundary cell p, looked up by its config in the maps of all
// 256; multiFlag[p] becomes p when the cell has more than one sheet, the marker otherwise.
struct krTORVContouring_mapCellSheets {
    uint32_t* map;
    uint32_t* multiFlag;
    const uint32_t* boundaryCells;
    contouring::NodeGrid grid;
    uint32_t marker;
    const uint32_t* mapOfConfig;
    TORV_HD void operator()(int p) const {
        const uint32_t key = boundaryCells[p];
        int cell[3];
        grid.coordinates(key, cell);
        const uint32_t m = mapOfConfig[grid.config(key, cell)];
        map[p] = m;
        multiFlag[p] = (m >> 24) > 1 ? uint32_t(p) : marker;
    }
};

// Entry j becomes the extra vertices of the j-th multi cell (the exclusive sum follows).
struct krTORVContouring_extraVertexCounts {
    uint32_t* extra;
    const uint32_t* multi;
    const uint32_t* map;
    uint32_t count;
    TORV_HD void operator()(int j) const { extra[j] = uint32_t(j) < count ? (map[multi[j]] >> 24) - 1 : 0; }
};

namespace contouring {

void CellSheets::release() {
    dev::deviceFree(map);
    dev::deviceFree(multi);
    dev::deviceFree(extraFirst);
    *this = CellSheets{};
}

CellSheets findCellSheets(const uint32_t* boundaryCells, uint32_t c, const NodeGrid& grid) {
    CellSheets out;
    if (c == 0) return out;
    // The sheets depend on the config alone: 256 maps, found once, instead of one union-find per cell.
    static const std::array<uint32_t, 256> maps = [] {
        std::array<uint32_t, 256> m{};
        for (uint32_t config = 0; config < 256; ++config) m[config] = sheetMapOf(config);
        return m;
    }();
    uint32_t* mapOfConfig = dev::allocArray<uint32_t>(256);
    dev::copyHostToDevice(mapOfConfig, maps.data(), sizeof(maps));
    out.map = dev::allocArray<uint32_t>(c);
    uint32_t* flags = dev::allocArray<uint32_t>(c);
    uint32_t* multi = dev::allocArray<uint32_t>(c);
    dev::launch(krTORVContouring_mapCellSheets{out.map, flags, boundaryCells, grid, kKeyMarker, mapOfConfig}, int(c));
    dev::deviceFree(mapOfConfig);
    const uint32_t m = uint32_t(dev::compactNotEqual(flags, c, multi, kKeyMarker));
    dev::deviceFree(flags);
    // Only the multi cells' list is kept (few: the surface passing a cell twice is rare).
    out.multiCount = m;
    out.multi = dev::allocArray<uint32_t>(size_t(m) + 1);
    if (m > 0) dev::copyDeviceToDevice(out.multi, multi, size_t(m) * sizeof(uint32_t));
    dev::deviceFree(multi);
    out.extraFirst = dev::allocArray<uint32_t>(size_t(m) + 1);
    dev::launch(krTORVContouring_extraVertexCounts{out.extraFirst, out.multi, out.map, m}, int(m) + 1);
    dev::exclusiveScan(out.extraFirst, size_t(m) + 1);
    out.extra = dev::readOne(out.extraFirst + m);
    return out;
}

}  // namespace contouring
}  // namespace torv
