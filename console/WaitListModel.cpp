#include "console/WaitListModel.h"

#include "queue/QuestionQueue.h"

namespace kx {

CWaitListModel::CWaitListModel(const CQuestionQueue& queue, QObject* parent)
    : QAbstractListModel(parent)
    , m_queue(queue)
    , m_count(queue.Count())
{
}

CWaitListModel::~CWaitListModel() = default;

int CWaitListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : Count();
}

QVariant CWaitListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= Count() || index.row() >= m_queue.Count())
        return QVariant();
    if (role == Qt::DisplayRole)
        return RowText(index.row());
    if (role == Qt::SizeHintRole && m_rowSize.isValid())
        return m_rowSize;
    return QVariant();
}

QString CWaitListModel::RowText(int row) const
{
    const QueueEntry& entry = m_queue.At(row);
    QString text = QString::fromUtf8("(%1秒)<%2>")
                       .arg(entry.waitSeconds)
                       .arg(QString::fromStdString(PeerText(entry.question->record)));
    if (!entry.question->front.empty())
        text += QString::fromUtf8("[%1]").arg(QString::fromStdString(entry.question->front));
    // Shown at another desk: the operator sees where, and that it is not free to take.
    if (!entry.remoteHolder.empty())
        text += QString::fromUtf8(" @%1").arg(QString::fromStdString(entry.remoteHolder));
    else if (entry.holder && entry.holder->DeskName() != "window")
        text += QString::fromUtf8(" @%1").arg(QString::fromStdString(entry.holder->DeskName()));
    return text;
}

void CWaitListModel::RowAdded(int row)
{
    beginInsertRows(QModelIndex(), row, row);
    ++m_count;
    endInsertRows();
}

void CWaitListModel::RowRemoved(int row)
{
    beginRemoveRows(QModelIndex(), row, row);
    --m_count;
    endRemoveRows();
}

void CWaitListModel::RowMoved(int from, int to)
{
    if (from == to)
        return; // the last row stays the last
    // The queue has already moved it; the view learns the same move.
    beginMoveRows(QModelIndex(), from, from, QModelIndex(), to + 1);
    endMoveRows();
}

void CWaitListModel::RowChanged(int row)
{
    emit dataChanged(index(row), index(row), {Qt::DisplayRole});
}

void CWaitListModel::Cleared()
{
    beginResetModel();
    m_count = m_queue.Count();
    endResetModel();
}

void CWaitListModel::RefreshRows()
{
    if (Count() > 0)
        emit dataChanged(index(0), index(Count() - 1), {Qt::DisplayRole});
}

} // namespace kx
