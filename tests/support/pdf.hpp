// Small, valid PDF files for tests, written by hand.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace testing_support {

// A PDF file of `objects`, numbered from 1, the first the catalogue: the objects, an exact
// cross-reference table and the trailer.
inline std::string pdf_of_objects(const std::vector<std::string>& objects) {
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char entry[21];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// A PDF with one page per entry, each line of a page shown one below the other in Helvetica;
// a page without lines has no content at all. Offsets in the cross-reference table are exact.
inline std::string make_pdf(const std::vector<std::vector<std::string>>& pages) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (const std::vector<std::string>& lines : pages) {
        const std::size_t page_number = objects.size() + 1;
        kids += std::to_string(page_number) + " 0 R ";
        std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                           "/Resources << /Font << /F1 3 0 R >> >>";
        if (lines.empty()) {
            objects.push_back(page + " >>");
            continue;
        }
        objects.push_back(page + " /Contents " + std::to_string(page_number + 1) + " 0 R >>");
        std::string content = "BT /F1 12 Tf 16 TL 72 720 Td\n";
        for (const std::string& line : lines) {
            std::string escaped;
            for (const char c : line) {
                if (c == '(' || c == ')' || c == '\\') escaped += '\\';
                escaped += c;
            }
            content += "(" + escaped + ") Tj T*\n";
        }
        content += "ET";
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                          "\nendstream");
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";

    return pdf_of_objects(objects);
}

}  // namespace testing_support
