#pragma once

namespace kx {

// The control panel's template and the ids of its controls (also their object names), shared by
// the parts that work on them.
struct ControlIds {
    static constexpr int kTemplateId = 130;
    enum : int {
        kMachineAlarmId = 1000,
        kMusicAlarmId = 1001,
        kHostNameId = 1003,
        kStartStopId = 1004,
        kPortId = 1005,
        kSplitEnabledId = 1006,
        kSplitThresholdId = 1007,
        kSplitTargetId = 1008,
        kSplitPortId = 1009,
        kRequirementId = 1010,
        kAnswerTextId = 1011,
        kSendId = 1012,
        kFirstOptionId = 1013, // to 1018
        kAnswerGroupId = 1019,
        kSaveId = 1020,
        kAlarmSecondsId = 1022,
        kAddressListId = 1024,
        kStatisticsId = 1040,
        // The pool group (Pool, PoolHost, PoolPort, PoolName, StationName, PoolClaimSeconds).
        kPoolGroupId = 1050,
        kPoolEnabledId = 1051,
        kPoolHostId = 1053,
        kPoolPortId = 1055,
        kPoolNameId = 1057,
        kStationNameId = 1059,
        kPoolClaimId = 1061,
    };
};

} // namespace kx
