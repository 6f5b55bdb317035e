#pragma once

#include <QWidget>

namespace kx {

// A group box as the dialog templates draw it: an etched frame with its caption on the top
// line. Drawn here rather than by the style's group box, which sizes its title with the text's
// bounding box and so loses a scrambled caption (its fillers have no ink). The controls of
// the group are its siblings, stacked above it. User-interface thread only.
class CGroupBox : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)

public:
    explicit CGroupBox(const QString& text, QWidget* parent = nullptr);
    ~CGroupBox() override;
    Q_DISABLE_COPY(CGroupBox)

    QString text() const { return m_text; }
    void setText(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
};

} // namespace kx
