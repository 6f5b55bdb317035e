#pragma once

#include "relay/QuestionRecord.h"

#include <QAbstractListModel>
#include <QSize>
#include <QString>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kx {

// The waiting questions, oldest first, as the rows "(<seconds>秒)<address>" of the waiting list's
// list box. Every change tells the view only what changed (a row in, a row out, a row moved, the
// texts of a second more), so a burst of questions costs the questions, not the square of the list.
// Each row owns its question's copy of the record and the payload its Data points into.
// User-interface thread only.
class CWaitListModel : public QAbstractListModel {
    Q_OBJECT

public:
    // A listed question: its copy of the record (whose Data points into `data`), the payload it
    // owns, the record its connection delivered (the key of that connection) and the address shown.
    struct Entry {
        QuestionRecord question {};
        QuestionDataPtr data;
        const QuestionRecord* attached = nullptr;
        QString peer;
        std::int64_t journalId = 0; // its row in the answer journal; 0: not on record
        bool shown = false; // it has been the current question
    };

    explicit CWaitListModel(QObject* parent = nullptr);
    ~CWaitListModel() override;
    Q_DISABLE_COPY(CWaitListModel)

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // DisplayRole: the row's text; SizeHintRole: the row size set with SetRowSize (none until set).
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    int Count() const { return static_cast<int>(m_rows.size()); }
    const Entry& At(int row) const { return *m_rows[static_cast<std::size_t>(row)]; }
    // The bookkeeping fields of a row (journalId, shown); the rest stays as listed.
    Entry& At(int row) { return *m_rows[static_cast<std::size_t>(row)]; }
    // The text of a row: "(%d秒)<%s>" with its waiting seconds and address.
    QString RowText(int row) const;
    // The row of the question listed for socket, or -1.
    int RowOfSocket(std::int32_t socket) const;
    // The row of the question the connection that delivered `attached` on socket listed, or -1 (also
    // for a null record): the socket number alone could name a newer client on the same descriptor.
    int RowOfConnection(std::int32_t socket, const QuestionRecord* attached) const;

    // Lists a question at the end (one row inserted).
    void Append(std::unique_ptr<Entry> entry);
    // Takes the question of a row out of the list (one row removed).
    std::unique_ptr<Entry> Take(int row);
    // Moves the question of a row to the end, as it is (one row moved).
    void MoveToEnd(int row);
    // Empties the list (the view is reset).
    void Clear();
    // One second more for every listed question; its texts change, nothing else. True when a row's
    // text got longer (its seconds reached another power of ten).
    bool AddSecond();
    // Tells the view that every row's text may have changed.
    void RefreshRows();

    // The size every row asks of the view (the widest row's, so no address is ever cut).
    void SetRowSize(QSize size) { m_rowSize = size; }
    QSize RowSize() const { return m_rowSize; }

private:
    std::vector<std::unique_ptr<Entry>> m_rows;
    std::unordered_map<std::int32_t, const Entry*> m_bySocket; // one listed question per socket
    QSize m_rowSize;
};

} // namespace kx
