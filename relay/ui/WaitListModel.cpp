/*
 * Holds the waiting questions as owned entries in a vector in list order, plus a map from socket
 * to entry for lookup. Each mutation brackets its change with the matching begin and end
 * notifications, so views update only that row. A socket lookup finds the entry through the map
 * and then its row by a linear scan. AddSecond increments every count and sends one dataChanged
 * over all rows.
 */
#include "relay/ui/WaitListModel.h"

#include <algorithm>
#include <cstdint>

namespace kx {

namespace {

// A count that has just got one more digit (10, 100, 1000...).
bool GainedADigit(std::uint32_t count)
{
    // Walks the powers of ten up to count: 100 matches at the second step, while 99 or 101 end
    // false.
    for (std::uint32_t power = 10; power <= count; power *= 10) {
        if (power == count)
            return true;
        // Stops before power * 10 would exceed UINT32_MAX and wrap.
        if (power > UINT32_MAX / 10)
            break;
    }
    return false;
}

} // namespace

CWaitListModel::CWaitListModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

CWaitListModel::~CWaitListModel() = default;

int CWaitListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : Count();
}

QVariant CWaitListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= Count())
        return QVariant();
    if (role == Qt::DisplayRole)
        return RowText(index.row());
    if (role == Qt::SizeHintRole && m_rowSize.isValid())
        return m_rowSize;
    return QVariant();
}

QString CWaitListModel::RowText(int row) const
{
    const Entry& entry = At(row);
    return QString::fromUtf8("(%1秒)<%2>").arg(entry.question.WaitSeconds).arg(entry.peer);
}

int CWaitListModel::RowOfSocket(std::int32_t socket) const
{
    const auto found = m_bySocket.find(socket);
    if (found == m_bySocket.end())
        return -1;
    const auto row = std::find_if(
        m_rows.begin(), m_rows.end(), [entry = found->second](const auto& listed) { return listed.get() == entry; });
    // Every pointer in the map is also in the vector, because Append, Take and Clear change both,
    // so the scan finds a row.
    return static_cast<int>(row - m_rows.begin());
}

int CWaitListModel::RowOfConnection(std::int32_t socket, const QuestionRecord* attached) const
{
    const int row = attached ? RowOfSocket(socket) : -1;
    // A record that differs means that the socket now serves another connection, so the result is
    // -1.
    return row >= 0 && At(row).attached == attached ? row : -1;
}

void CWaitListModel::Append(std::unique_ptr<Entry> entry)
{
    const int row = Count();
    beginInsertRows(QModelIndex(), row, row);
    // The map keeps a raw pointer. The Entry does not move when its unique_ptr moves into the
    // vector, so the pointer stays valid until Take or Clear.
    m_bySocket[entry->question.Socket] = entry.get();
    m_rows.push_back(std::move(entry));
    endInsertRows();
}

std::unique_ptr<CWaitListModel::Entry> CWaitListModel::Take(int row)
{
    beginRemoveRows(QModelIndex(), row, row);
    const auto at = m_rows.begin() + row;
    std::unique_ptr<Entry> entry = std::move(*at);
    m_rows.erase(at);
    m_bySocket.erase(entry->question.Socket);
    endRemoveRows();
    return entry;
}

void CWaitListModel::MoveToEnd(int row)
{
    if (row < 0 || row >= Count() - 1)
        return; // the last row is at the end already
    // Qt's destination is the row before which the row lands, so Count() puts it last; for the
    // last row that would be a no-op move Qt refuses, hence the early return.
    beginMoveRows(QModelIndex(), row, row, QModelIndex(), Count());
    const auto at = m_rows.begin() + row;
    std::rotate(at, at + 1, m_rows.end());
    endMoveRows();
}

void CWaitListModel::Clear()
{
    beginResetModel();
    m_rows.clear();
    m_bySocket.clear();
    endResetModel();
}

bool CWaitListModel::AddSecond()
{
    bool longer = false;
    for (const auto& entry : m_rows)
        longer = GainedADigit(++entry->question.WaitSeconds) || longer;
    RefreshRows();
    return longer;
}

void CWaitListModel::RefreshRows()
{
    if (!m_rows.empty())
        emit dataChanged(index(0), index(Count() - 1), {Qt::DisplayRole});
}

} // namespace kx
