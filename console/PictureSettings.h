#pragma once

namespace kx {

// What the image panel needs to know of the control panel's switches, read at the moment a question
// is shown: whether its pictures are saved and whether frames are fitted to the panel. The control
// panel implements it and the view hands it to the image panel. User-interface thread only.
class CPictureSettings {
public:
    CPictureSettings() = default;
    virtual ~CPictureSettings() = default;
    CPictureSettings(const CPictureSettings&) = delete;
    CPictureSettings& operator=(const CPictureSettings&) = delete;

    virtual int IsSaveOn() const = 0;
    virtual bool IsFitOn() const = 0;
};

} // namespace kx
