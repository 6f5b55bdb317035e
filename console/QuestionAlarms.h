#pragma once

namespace kx {

// What the waiting list needs to call the operator when a question arrives: the two alarm switches
// and the alarms themselves. The control panel implements it and the view hands it to the list.
// User-interface thread only.
class CQuestionAlarms {
public:
    CQuestionAlarms() = default;
    virtual ~CQuestionAlarms() = default;
    CQuestionAlarms(const CQuestionAlarms&) = delete;
    CQuestionAlarms& operator=(const CQuestionAlarms&) = delete;

    // Non-zero while the switch is on, read at the moment of asking.
    virtual int IsMachineAlarmOn() const = 0;
    virtual int IsMusicAlarmOn() const = 0;
    virtual void StartMachineAlarm() = 0;
    virtual void StartMusicAlarm() = 0;
};

} // namespace kx
