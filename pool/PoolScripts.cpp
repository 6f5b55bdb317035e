#include "pool/PoolScripts.h"

#include <QCryptographicHash>
#include <array>

namespace kx {

std::string_view PoolScriptText(PoolScript script)
{
    return kPoolScriptTexts[static_cast<int>(script)];
}

const std::string& PoolScriptSha(PoolScript script)
{
    static const std::array<std::string, static_cast<std::size_t>(PoolScript::Count)> shas = [] {
        std::array<std::string, static_cast<std::size_t>(PoolScript::Count)> all;
        for (int i = 0; i < static_cast<int>(PoolScript::Count); ++i) {
            const QByteArray text(kPoolScriptTexts[i]);
            all[static_cast<std::size_t>(i)]
                = QCryptographicHash::hash(text, QCryptographicHash::Sha1).toHex().toStdString();
        }
        return all;
    }();
    return shas[static_cast<std::size_t>(script)];
}

} // namespace kx
