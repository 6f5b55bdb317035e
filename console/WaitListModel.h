#pragma once

#include <QAbstractListModel>
#include <QSize>
#include <QString>

namespace kx {

class CQuestionQueue;

// The queue's waiting questions, oldest first, as the rows "(<seconds>秒)<address>" of the waiting
// list's list box; a question another desk shows says that desk's name after it. The rows are the
// queue's: the model only tells the view what changed (a row in, a row out, a row moved, the texts of
// a second more), so a burst of questions costs the questions, not the square of the list.
// User-interface thread only.
class CWaitListModel : public QAbstractListModel {
    Q_OBJECT

public:
    CWaitListModel(const CQuestionQueue& queue, QObject* parent);
    ~CWaitListModel() override;
    Q_DISABLE_COPY(CWaitListModel)

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // DisplayRole: the row's text; SizeHintRole: the row size set with SetRowSize (none until set).
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    int Count() const { return m_count; }
    QString RowText(int row) const;

    // What the queue did, told right after it happened.
    void RowAdded(int row);
    void RowRemoved(int row);
    void RowMoved(int from, int to);
    void RowChanged(int row);
    void Cleared();
    // Every row's text may have changed (a second more).
    void RefreshRows();

    // The size every row asks of the view (the widest row's, so no address is ever cut).
    void SetRowSize(QSize size) { m_rowSize = size; }
    QSize RowSize() const { return m_rowSize; }

private:
    const CQuestionQueue& m_queue;
    // The rows the view knows of: the queue changes first and tells the model right after, so the
    // count the view sees moves with the model's begin and end of each change.
    int m_count = 0;
    QSize m_rowSize;
};

} // namespace kx
