#pragma once

namespace kx {

// The document of the single-document shell. The station keeps nothing in it: questions live
// in the waiting list, settings in cfg.ini.
class CKx_faq_serverDoc {
public:
    CKx_faq_serverDoc() = default;
    virtual ~CKx_faq_serverDoc() = default;
    CKx_faq_serverDoc(const CKx_faq_serverDoc&) = delete;
    CKx_faq_serverDoc& operator=(const CKx_faq_serverDoc&) = delete;

    virtual bool OnNewDocument() { return true; }
    virtual void Serialize() { }
};

} // namespace kx
