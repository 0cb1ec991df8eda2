#pragma once
// The server versions, inside the range this client speaks, at which the
// layout of a message it sends or reads changed. Each is named after what it
// brought; a message "has" the feature when the connection's server version
// is at least the number.

#include <cstdint>

namespace vexmoril::ibkr::tws::version {

// placeOrder and openOrder gain duration.
inline constexpr std::int32_t kDuration = 158;
// placeOrder and openOrder gain postToAts.
inline constexpr std::int32_t kPostToAts = 160;
// placeOrder and openOrder gain autoCancelParent.
inline constexpr std::int32_t kAutoCancelParent = 162;
// Fractional sizes: contractDetails carries sizeMinTick at this version only.
inline constexpr std::int32_t kFractionalSizes = 163;
// contractDetails drops its version field and mdSizeMultiplier and carries
// minSize, sizeIncrement and suggestedSizeIncrement instead of sizeMinTick.
inline constexpr std::int32_t kSizeRules = 164;
// error gains advancedOrderRejectJson; placeOrder gains advancedErrorOverride.
inline constexpr std::int32_t kAdvancedOrderReject = 166;
// placeOrder gains manualOrderTime; cancelOrder gains manualOrderCancelTime.
inline constexpr std::int32_t kManualOrderTime = 169;
// openOrder gains minTradeQty, minCompeteSize, competeAgainstBestOffset,
// midOffsetAtWhole and midOffsetAtHalf (the PEG BEST / PEG MID fields).
inline constexpr std::int32_t kPegBestPegMid = 170;
// reqContractDetails gains issuerId; symbolSamples gains description and
// issuerId per contract.
inline constexpr std::int32_t kBondIssuerId = 176;
// placeOrder and openOrder lose the deprecated faProfile.
inline constexpr std::int32_t kFaProfileRemoved = 177;
// execDetails gains pendingPriceRevision.
inline constexpr std::int32_t kPendingPriceRevision = 178;

}  // namespace vexmoril::ibkr::tws::version
