// Collecting a benchmark's figures: printed as they come and written as one JSON object.
#pragma once

#include "system/clock.h"

#include <cstdio>
#include <string>
#include <vector>

struct Figure {
    std::string name;
    double value;
    std::string unit;
    std::string note;
};

class Figures {
public:
    void add(const std::string& name, double value, const std::string& unit,
             const std::string& note = "") {
        items_.push_back({name, value, unit, note});
        std::printf("  %-44s %12.4g %-8s %s\n", name.c_str(), value, unit.c_str(), note.c_str());
        std::fflush(stdout);
    }
    bool writeJson(const char* path) const {
        FILE* f = std::fopen(path, "w");
        if (!f)
            return false;
        std::fprintf(f, "{\n");
        for (size_t i = 0; i < items_.size(); ++i)
            std::fprintf(f, "  \"%s\": {\"value\": %.6g, \"unit\": \"%s\", \"note\": \"%s\"}%s\n",
                         items_[i].name.c_str(), items_[i].value, items_[i].unit.c_str(),
                         items_[i].note.c_str(), i + 1 < items_.size() ? "," : "");
        std::fprintf(f, "}\n");
        std::fclose(f);
        return true;
    }

private:
    std::vector<Figure> items_;
};

// The middle value (the lower middle of an even count).
double median(std::vector<double> v);
