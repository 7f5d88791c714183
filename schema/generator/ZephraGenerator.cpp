// The protoc plugin that turns the wire schema into the library's message classes: for each
// message a class over the table-driven runtime (typed accessors, parse and build entry points)
// and a `_Builder`, for each enumeration a C++ enumeration, and the root class that owns the
// extension fields and the one registry.
//
// Options (comma separated, through --zephra_opt): dir=<folder of the output files>,
// namespace=<C++ namespace>, undescribed=<Class.field> (repeatable: fields whose values never
// appear in a description).
#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
namespace compiler = google::protobuf::compiler;

struct Options {
  std::string dir = "schema";
  std::string ns = "zephra";
  std::set<std::string> undescribed;
};

struct GenError {
  std::string text;
};

std::string capitalized(const std::string& s) {
  std::string r = s;
  if (!r.empty() && r[0] >= 'a' && r[0] <= 'z') r[0] = static_cast<char>(r[0] - 'a' + 'A');
  return r;
}

std::string className(const Descriptor* d) {
  return d->containing_type() ? className(d->containing_type()) + "_" + d->name() : d->name();
}

std::string enumName(const EnumDescriptor* e) {
  return e->containing_type() ? className(e->containing_type()) + "_" + e->name() : e->name();
}

std::string cppString(const std::string& s) {
  std::ostringstream o;
  o << '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o << '\\' << c;
    } else if (c < 0x20 || c >= 0x7f) {
      const char* digits = "01234567";
      o << '\\' << digits[(c >> 6) & 7] << digits[(c >> 3) & 7] << digits[c & 7];
    } else {
      o << c;
    }
  }
  o << '"';
  return o.str();
}

// Names that the runtime base classes already use on messages and builders.
const std::set<std::string>& reservedNames() {
  static const std::set<std::string> names = {
      "table", "className", "isInitialized", "serializedSize", "writeToCodedOutputStream", "data",
      "writeDescriptionTo", "description", "isEqual", "hash", "unknownFields", "hasExtension",
      "getExtension", "setExtension", "clearExtension", "extensions", "defaultInstance", "builder",
      "builderWithPrototype", "toBuilder", "parseFromData", "parseFromInputStream",
      "parseFromCodedInputStream", "classTable", "build", "buildPartial", "clear", "clone", "mergeFrom",
      "mergeFromCodedInputStream", "mergeFromData", "mergeFromInputStream", "mergeUnknownFields",
      "setUnknownFields", "result", "fields", "mutableFields", "f_"};
  return names;
}

struct FieldGen {
  const FieldDescriptor* fd;
  std::string name;     // accessor base
  std::string cap;      // capitalized
  std::string member;   // storage member
  std::string kind;     // FieldType enumerator
  std::string storage;  // C++ storage type of one value
  std::string value;    // C++ value type as the accessors take and give it
  std::string defaultExpr;
  bool repeated = false;
  bool required = false;
  bool message = false;
  bool enumField = false;
  bool stringLike = false;
  int hasBit = -1;
  int32_t enumMin = 0, enumMax = 0;
  std::string msgClass;
  std::string enumClass;
  uint32_t tag = 0;
  bool described = true;
};

class Generator : public compiler::CodeGenerator {
 public:
  bool Generate(const FileDescriptor* file, const std::string& parameter, compiler::GeneratorContext* context,
                std::string* error) const override {
    try {
      Options opt = parseOptions(parameter);
      Emitter e(file, opt);
      e.run();
      write(context, opt.dir + "/" + e.baseName() + ".pb.h", e.header());
      write(context, opt.dir + "/" + e.baseName() + ".pb.cpp", e.source());
      return true;
    } catch (const GenError& g) {
      *error = g.text;
      return false;
    }
  }

 private:
  static Options parseOptions(const std::string& parameter) {
    Options o;
    std::stringstream ss(parameter);
    std::string item;
    while (std::getline(ss, item, ',')) {
      if (item.empty()) continue;
      auto eq = item.find('=');
      if (eq == std::string::npos) throw GenError{"unknown option " + item};
      std::string k = item.substr(0, eq), v = item.substr(eq + 1);
      if (k == "dir") {
        o.dir = v;
      } else if (k == "namespace") {
        o.ns = v;
      } else if (k == "undescribed") {
        o.undescribed.insert(v);
      } else {
        throw GenError{"unknown option " + k};
      }
    }
    return o;
  }

  static void write(compiler::GeneratorContext* context, const std::string& name, const std::string& text) {
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(context->Open(name));
    google::protobuf::io::Printer p(out.get(), '$');
    p.PrintRaw(text);
  }

  class Emitter {
   public:
    Emitter(const FileDescriptor* file, const Options& opt) : file_(file), opt_(opt) {
      std::string base = file->name();
      auto slash = base.rfind('/');
      if (slash != std::string::npos) base = base.substr(slash + 1);
      if (base.size() > 6 && base.substr(base.size() - 6) == ".proto") base = base.substr(0, base.size() - 6);
      base_ = capitalized(base);
      root_ = base_ + "Root";
    }
    const std::string& baseName() const { return base_; }
    std::string header() const { return h_.str(); }
    std::string source() const { return c_.str(); }

    void run() {
      if (file_->syntax() != FileDescriptor::SYNTAX_PROTO2) throw GenError{"only proto2 schemas are supported"};
      for (int i = 0; i < file_->message_type_count(); ++i) collect(file_->message_type(i));
      for (int i = 0; i < file_->enum_type_count(); ++i) enums_.push_back(file_->enum_type(i));
      for (int i = 0; i < file_->extension_count(); ++i) extensions_.push_back(file_->extension(i));
      for (const Descriptor* d : messages_) {
        for (int i = 0; i < d->enum_type_count(); ++i) enums_.push_back(d->enum_type(i));
        for (int i = 0; i < d->extension_count(); ++i) extensions_.push_back(d->extension(i));
        fields_[d] = analyse(d);
      }
      for (const FieldDescriptor* x : extensions_) {
        if (x->type() != FieldDescriptor::TYPE_MESSAGE || x->is_repeated()) {
          throw GenError{"extension " + x->full_name() + ": only singular message extensions are supported"};
        }
      }
      emitHeader();
      emitSource();
    }

   private:
    void collect(const Descriptor* d) {
      messages_.push_back(d);
      for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i));
    }

    std::vector<FieldGen> analyse(const Descriptor* d) {
      if (d->extension_range_count() > 1) throw GenError{className(d) + ": one extension range at most"};
      if (d->oneof_decl_count() > 0) throw GenError{className(d) + ": oneof is not supported"};
      std::vector<const FieldDescriptor*> fds;
      for (int i = 0; i < d->field_count(); ++i) fds.push_back(d->field(i));
      std::sort(fds.begin(), fds.end(), [](auto a, auto b) { return a->number() < b->number(); });
      std::vector<FieldGen> out;
      std::set<std::string> used;
      int bit = 0;
      for (const FieldDescriptor* fd : fds) {
        FieldGen g;
        g.fd = fd;
        g.name = fd->name();
        g.cap = capitalized(g.name);
        g.member = g.name + "_";
        g.repeated = fd->is_repeated();
        g.required = fd->is_required();
        g.described = opt_.undescribed.count(className(d) + "." + fd->name()) == 0;
        if (fd->is_packed()) throw GenError{fd->full_name() + ": packed fields are not supported"};
        switch (fd->type()) {
          case FieldDescriptor::TYPE_INT32:
            g.kind = "Int32";
            g.storage = g.value = "std::int32_t";
            g.defaultExpr = std::to_string(fd->default_value_int32());
            break;
          case FieldDescriptor::TYPE_INT64:
            g.kind = "Int64";
            g.storage = g.value = "std::int64_t";
            g.defaultExpr = fd->default_value_int64() == INT64_MIN
                                ? "INT64_MIN"
                                : "std::int64_t{" + std::to_string(fd->default_value_int64()) + "}";
            break;
          case FieldDescriptor::TYPE_UINT64:
            g.kind = "UInt64";
            g.storage = g.value = "std::uint64_t";
            g.defaultExpr = "std::uint64_t{" + std::to_string(fd->default_value_uint64()) + "u}";
            break;
          case FieldDescriptor::TYPE_BOOL:
            if (g.repeated) throw GenError{fd->full_name() + ": repeated bool is not supported"};
            g.kind = "Bool";
            g.storage = g.value = "bool";
            g.defaultExpr = fd->default_value_bool() ? "true" : "false";
            break;
          case FieldDescriptor::TYPE_ENUM: {
            g.kind = "Enum";
            g.enumField = true;
            g.storage = "std::int32_t";
            g.enumClass = enumName(fd->enum_type());
            g.value = g.repeated ? "std::int32_t" : g.enumClass;
            g.defaultExpr = std::to_string(fd->default_value_enum()->number());
            std::vector<int> values;
            for (int i = 0; i < fd->enum_type()->value_count(); ++i) values.push_back(fd->enum_type()->value(i)->number());
            std::sort(values.begin(), values.end());
            values.erase(std::unique(values.begin(), values.end()), values.end());
            for (size_t i = 1; i < values.size(); ++i) {
              if (values[i] != values[i - 1] + 1) {
                throw GenError{fd->full_name() + ": the enumeration's values must form one contiguous range"};
              }
            }
            g.enumMin = values.front();
            g.enumMax = values.back();
            break;
          }
          case FieldDescriptor::TYPE_STRING:
            g.kind = "String";
            g.storage = g.value = "std::string";
            g.stringLike = true;
            g.defaultExpr = fd->has_default_value() ? cppString(fd->default_value_string()) : "";
            break;
          case FieldDescriptor::TYPE_BYTES:
            g.kind = "Bytes";
            g.storage = g.value = "platform::Data";
            g.stringLike = true;
            g.defaultExpr = fd->has_default_value()
                                ? "platform::dataFromString(" + cppString(fd->default_value_string()) + ")"
                                : "";
            break;
          case FieldDescriptor::TYPE_MESSAGE:
            g.kind = "Message";
            g.message = true;
            g.msgClass = className(fd->message_type());
            g.storage = g.value = "std::shared_ptr<const " + g.msgClass + ">";
            break;
          default:
            throw GenError{fd->full_name() + ": field type not supported by the runtime"};
        }
        const bool ld = g.stringLike || g.message;
        g.tag = (static_cast<uint32_t>(fd->number()) << 3) | (ld ? 2u : 0u);
        if (!g.repeated) g.hasBit = bit++;
        for (const std::string& n : accessorNames(g)) {
          if (reservedNames().count(n) || !used.insert(n).second) {
            throw GenError{className(d) + ": the accessor " + n + " of field " + fd->name() + " clashes"};
          }
        }
        out.push_back(g);
      }
      return out;
    }

    static std::vector<std::string> accessorNames(const FieldGen& g) {
      std::vector<std::string> n = {g.name, "set" + g.cap, "clear" + g.cap};
      if (g.repeated) {
        n.insert(n.end(), {g.name + "AtIndex", g.name + "Array", "add" + g.cap, "set" + g.cap + "Array",
                           "set" + g.cap + "Values"});
      } else {
        n.push_back("has" + g.cap);
        if (g.message) n.insert(n.end(), {"set" + g.cap + "Builder", "merge" + g.cap});
      }
      return n;
    }

    static int hasWords(const std::vector<FieldGen>& fs) {
      int bits = 0;
      for (const auto& f : fs) bits += f.repeated ? 0 : 1;
      return std::max(1, (bits + 31) / 32);
    }

    static std::string hasTest(const FieldGen& f) {
      return "(f_.has_[" + std::to_string(f.hasBit / 32) + "] & " + std::to_string(1u << (f.hasBit % 32)) + "u) != 0";
    }

    // What a getter returns for one value (element type for lists).
    static std::string elementReturn(const FieldGen& f) {
      if (f.message) return "const std::shared_ptr<const " + f.msgClass + ">&";
      if (f.stringLike) return "const " + f.storage + "&";
      return f.repeated ? f.storage : f.value;
    }
    static std::string paramType(const FieldGen& f) {
      if (f.message || f.stringLike) return f.value;  // taken by value and moved
      return f.repeated ? f.storage : f.value;
    }

    void emitHeader() {
      auto& h = h_;
      h << "// Generated from " << file_->name() << " by the schema's own generator. Do not edit.\n"
        << "#pragma once\n\n"
        << "#include <cstddef>\n#include <cstdint>\n#include <istream>\n#include <memory>\n#include <string>\n"
        << "#include <vector>\n\n"
        << "#include \"platform/foundation/Data.h\"\n"
        << "#include \"schema/runtime/GeneratedMessage.h\"\n\n"
        << "namespace " << opt_.ns << " {\n\n";
      for (const EnumDescriptor* e : enums_) {
        h << "enum " << enumName(e) << " : std::int32_t {\n";
        for (int i = 0; i < e->value_count(); ++i) {
          h << "  " << e->value(i)->name() << " = " << e->value(i)->number() << ",\n";
        }
        h << "};\n";
        h << "bool " << enumName(e) << "IsValidValue(std::int32_t value);\n\n";
      }
      for (const Descriptor* d : messages_) {
        h << "class " << className(d) << ";\nclass " << className(d) << "_Builder;\n";
      }
      h << "\n";
      for (const Descriptor* d : messages_) emitMessageDecl(d);
      h << "// Owns the extension fields of the schema and the one registry that holds them all.\n"
        << "class " << root_ << " {\n public:\n"
        << "  static const ExtensionRegistry& extensionRegistry();\n"
        << "  static void registerAllExtensions(ExtensionRegistry& registry);\n"
        << "  // Makes the extension fields and the registry; every accessor does it on first use.\n"
        << "  static void initialize();\n";
      for (const FieldDescriptor* x : extensions_) {
        if (!x->extension_scope()) {
          h << "  static const TypedExtensionField<" << className(x->message_type()) << ">& " << x->name() << "();\n";
        }
      }
      h << "};\n\n";
      for (const Descriptor* d : messages_) emitInlines(d);
      h << "}  // namespace " << opt_.ns << "\n";
    }

    void emitMessageDecl(const Descriptor* d) {
      auto& h = h_;
      const std::string c = className(d), b = c + "_Builder";
      const bool ext = d->extension_range_count() > 0;
      const auto& fs = fields_.at(d);
      h << "class " << c << " final : public " << (ext ? "ExtendableMessage" : "GeneratedMessage") << " {\n"
        << " public:\n"
        << "  using Builder = " << b << ";\n"
        << "  struct Fields {\n"
        << "    std::uint32_t has_[" << hasWords(fs) << "] = {};\n";
      for (const auto& f : fs) {
        if (f.repeated) {
          h << "    std::vector<" << f.storage << "> " << f.member << ";\n";
        } else if (f.message || f.defaultExpr.empty()) {
          h << "    " << f.storage << " " << f.member << ";\n";
        } else {
          h << "    " << f.storage << " " << f.member << " = " << (f.enumField ? f.defaultExpr : f.defaultExpr) << ";\n";
        }
      }
      h << "  };\n\n"
        << "  " << c << "();\n"
        << "  " << c << "(const " << c << "&) = default;\n"
        << "  static const MessageTable& classTable();\n"
        << "  static const std::shared_ptr<const " << c << ">& defaultInstance();\n"
        << "  static std::shared_ptr<" << b << "> builder();\n"
        << "  static std::shared_ptr<" << b << "> builderWithPrototype(const " << c << "& prototype);\n"
        << "  std::shared_ptr<" << b << "> toBuilder() const;\n"
        << "  static std::shared_ptr<const " << c << "> parseFromData(const platform::Data& data);\n"
        << "  static std::shared_ptr<const " << c << "> parseFromData(const platform::Data& data, "
           "const ExtensionRegistry& registry);\n"
        << "  static std::shared_ptr<const " << c << "> parseFromInputStream(std::istream& input);\n"
        << "  static std::shared_ptr<const " << c << "> parseFromInputStream(std::istream& input, "
           "const ExtensionRegistry& registry);\n"
        << "  static std::shared_ptr<const " << c << "> parseFromCodedInputStream(CodedInputStream& input);\n"
        << "  static std::shared_ptr<const " << c << "> parseFromCodedInputStream(CodedInputStream& input, "
           "const ExtensionRegistry& registry);\n";
      for (int i = 0; i < d->extension_count(); ++i) {
        const FieldDescriptor* x = d->extension(i);
        h << "  static const TypedExtensionField<" << className(x->message_type()) << ">& " << x->name() << "();\n";
      }
      h << "\n";
      for (const auto& f : fs) {
        if (f.repeated) {
          h << "  const std::vector<" << f.storage << ">& " << f.name << "() const { return f_." << f.member << "; }\n"
            << "  const std::vector<" << f.storage << ">& " << f.name << "Array() const { return f_." << f.member
            << "; }\n"
            << "  " << elementReturn(f) << " " << f.name << "AtIndex(std::size_t index) const { return elementAt(f_."
            << f.member << ", index); }\n";
        } else {
          h << "  bool has" << f.cap << "() const { return " << hasTest(f) << "; }\n";
          if (f.message) {
            h << "  " << elementReturn(f) << " " << f.name << "() const;\n";
          } else if (f.enumField) {
            h << "  " << f.value << " " << f.name << "() const { return static_cast<" << f.value << ">(f_." << f.member
              << "); }\n";
          } else {
            h << "  " << elementReturn(f) << " " << f.name << "() const { return f_." << f.member << "; }\n";
          }
        }
      }
      h << "\n private:\n"
        << "  friend class " << b << ";\n"
        << "  const void* fieldStorage() const override { return &f_; }\n"
        << "  Fields f_;\n"
        << "};\n\n";

      // The builder.
      const std::string base = ext ? "ExtendableMessageBuilder" : "GeneratedMessageBuilder";
      h << "class " << b << " final : public " << base << " {\n"
        << " public:\n"
        << "  " << b << "();\n"
        << "  static const std::shared_ptr<const " << c << ">& defaultInstance() { return " << c
        << "::defaultInstance(); }\n"
        << "  " << b << "& clear();\n"
        << "  std::shared_ptr<" << b << "> clone() const;\n"
        << "  " << b << "& mergeFrom(const " << c << "& other);\n"
        << "  " << b << "& mergeFrom(const std::shared_ptr<const " << c << ">& other) { return mergeFrom(*other); }\n"
        << "  " << b << "& mergeFromCodedInputStream(CodedInputStream& input);\n"
        << "  " << b << "& mergeFromCodedInputStream(CodedInputStream& input, const ExtensionRegistry& registry);\n"
        << "  " << b << "& mergeFromData(const platform::Data& data);\n"
        << "  " << b << "& mergeFromData(const platform::Data& data, const ExtensionRegistry& registry);\n"
        << "  " << b << "& mergeFromInputStream(std::istream& input);\n"
        << "  " << b << "& mergeFromInputStream(std::istream& input, const ExtensionRegistry& registry);\n"
        << "  " << b << "& mergeUnknownFields(const UnknownFieldSet& unknownFields);\n"
        << "  std::shared_ptr<const " << c << "> build();\n"
        << "  std::shared_ptr<const " << c << "> buildPartial();\n";
      if (ext) {
        h << "  " << b << "& setExtension(const ExtensionField& extension, "
             "std::shared_ptr<const GeneratedMessage> value);\n"
          << "  " << b << "& clearExtension(const ExtensionField& extension);\n";
      }
      h << "\n";
      for (const auto& f : fs) {
        if (f.repeated) {
          h << "  const std::vector<" << f.storage << ">& " << f.name << "() const { return cf()." << f.member
            << "; }\n"
            << "  const std::vector<" << f.storage << ">& " << f.name << "Array() const { return cf()." << f.member
            << "; }\n"
            << "  " << elementReturn(f) << " " << f.name << "AtIndex(std::size_t index) const { return elementAt(cf()."
            << f.member << ", index); }\n"
            << "  " << b << "& add" << f.cap << "(" << paramType(f) << " value);\n"
            << "  " << b << "& set" << f.cap << "Array(const std::vector<" << f.storage << ">& values);\n"
            << "  " << b << "& set" << f.cap << "Values(const " << f.storage << "* values, std::size_t count);\n"
            << "  " << b << "& clear" << f.cap << "();\n";
        } else {
          h << "  bool has" << f.cap << "() const;\n";
          if (f.message) {
            h << "  " << elementReturn(f) << " " << f.name << "() const;\n"
              << "  " << b << "& set" << f.cap << "(" << paramType(f) << " value);\n"
              << "  " << b << "& set" << f.cap << "Builder(" << f.msgClass << "_Builder& builderForValue);\n"
              << "  " << b << "& merge" << f.cap << "(" << paramType(f) << " value);\n";
          } else if (f.enumField) {
            h << "  " << f.value << " " << f.name << "() const { return static_cast<" << f.value << ">(cf()."
              << f.member << "); }\n"
              << "  " << b << "& set" << f.cap << "(" << paramType(f) << " value);\n";
          } else {
            h << "  " << elementReturn(f) << " " << f.name << "() const { return cf()." << f.member << "; }\n"
              << "  " << b << "& set" << f.cap << "(" << paramType(f) << " value);\n";
          }
          h << "  " << b << "& clear" << f.cap << "();\n";
        }
      }
      h << "\n private:\n"
        << "  const " << c << "::Fields& cf() const { return *static_cast<const " << c << "::Fields*>(fields()); }\n"
        << "  " << c << "::Fields& mf() { return *static_cast<" << c << "::Fields*>(mutableFields()); }\n"
        << "};\n\n";
    }

    void emitInlines(const Descriptor* d) {
      auto& h = h_;
      const std::string c = className(d), b = c + "_Builder";
      const auto& fs = fields_.at(d);
      for (size_t i = 0; i < fs.size(); ++i) {
        const auto& f = fs[i];
        if (f.repeated) {
          const std::string checkOne = f.message ? "  requireElement(value);\n" : "";
          const std::string checkArray = f.message ? "  requireElements(values.data(), values.size());\n" : "";
          const std::string checkValues = f.message ? "  requireElements(values, count);\n" : "";
          h << "inline " << b << "& " << b << "::add" << f.cap << "(" << paramType(f) << " value) {\n"
            << checkOne << "  mf()." << f.member << ".push_back("
            << (f.message || f.stringLike ? "std::move(value)" : "value") << ");\n  return *this;\n}\n"
            << "inline " << b << "& " << b << "::set" << f.cap << "Array(const std::vector<" << f.storage
            << ">& values) {\n" << checkArray << "  mf()." << f.member << " = values;\n  return *this;\n}\n"
            << "inline " << b << "& " << b << "::set" << f.cap << "Values(const " << f.storage
            << "* values, std::size_t count) {\n" << checkValues << "  mf()." << f.member
            << ".assign(values, values + count);\n"
            << "  return *this;\n}\n"
            << "inline " << b << "& " << b << "::clear" << f.cap << "() {\n  mf()." << f.member
            << ".clear();\n  return *this;\n}\n";
          continue;
        }
        const std::string word = std::to_string(f.hasBit / 32), mask = std::to_string(1u << (f.hasBit % 32)) + "u";
        h << "inline bool " << b << "::has" << f.cap << "() const { return (cf().has_[" << word << "] & " << mask
          << ") != 0; }\n";
        if (f.message) {
          h << "inline " << elementReturn(f) << " " << c << "::" << f.name << "() const {\n"
            << "  return f_." << f.member << " ? f_." << f.member << " : " << f.msgClass << "::defaultInstance();\n}\n"
            << "inline " << elementReturn(f) << " " << b << "::" << f.name << "() const {\n"
            << "  return cf()." << f.member << " ? cf()." << f.member << " : " << f.msgClass
            << "::defaultInstance();\n}\n"
            << "inline " << b << "& " << b << "::set" << f.cap << "(" << paramType(f) << " value) {\n"
            << "  auto& f = mf();\n  f." << f.member << " = value ? std::move(value) : " << f.msgClass
            << "::defaultInstance();\n  f.has_[" << word << "] |= " << mask << ";\n  return *this;\n}\n"
            << "inline " << b << "& " << b << "::set" << f.cap << "Builder(" << f.msgClass
            << "_Builder& builderForValue) {\n  return set" << f.cap << "(builderForValue.build());\n}\n"
            << "inline " << b << "& " << b << "::merge" << f.cap << "(" << paramType(f) << " value) {\n"
            << "  mergeMessageField(" << i << ", value ? std::move(value) : " << f.msgClass
            << "::defaultInstance());\n  return *this;\n}\n"
            << "inline " << b << "& " << b << "::clear" << f.cap << "() {\n  auto& f = mf();\n  f." << f.member
            << ".reset();\n  f.has_[" << word << "] &= ~" << mask << ";\n  return *this;\n}\n";
        } else {
          const std::string assign =
              f.enumField ? "static_cast<std::int32_t>(value)" : (f.stringLike ? "std::move(value)" : "value");
          std::string reset;
          if (f.stringLike) {
            reset = f.defaultExpr.empty() ? "f." + f.member + ".clear()" : "f." + f.member + " = " + f.defaultExpr;
          } else {
            reset = "f." + f.member + " = " + f.defaultExpr;
          }
          h << "inline " << b << "& " << b << "::set" << f.cap << "(" << paramType(f) << " value) {\n"
            << "  auto& f = mf();\n  f." << f.member << " = " << assign << ";\n  f.has_[" << word << "] |= " << mask
            << ";\n  return *this;\n}\n"
            << "inline " << b << "& " << b << "::clear" << f.cap << "() {\n  auto& f = mf();\n  " << reset
            << ";\n  f.has_[" << word << "] &= ~" << mask << ";\n  return *this;\n}\n";
        }
      }
      h << "\n";
    }

    void emitSource() {
      auto& s = c_;
      s << "// Generated from " << file_->name() << " by the schema's own generator. Do not edit.\n"
        << "#include \"" << opt_.dir << "/" << base_ << ".pb.h\"\n\n"
        << "#include <cstddef>\n#include <type_traits>\n\n"
        << "namespace " << opt_.ns << " {\n\n";
      for (const EnumDescriptor* e : enums_) {
        s << "bool " << enumName(e) << "IsValidValue(std::int32_t value) {\n  switch (value) {\n";
        std::set<int> seen;
        for (int i = 0; i < e->value_count(); ++i) {
          if (seen.insert(e->value(i)->number()).second) s << "    case " << e->value(i)->number() << ":\n";
        }
        s << "      return true;\n    default:\n      return false;\n  }\n}\n\n";
      }
      s << "namespace {\n\n";
      for (const Descriptor* d : messages_) emitTable(d);
      // Extension fields, made once on first use.
      s << "struct RootExtensions {\n";
      for (size_t i = 0; i < extensions_.size(); ++i) {
        const FieldDescriptor* x = extensions_[i];
        s << "  TypedExtensionField<" << className(x->message_type()) << "> e" << i << "{"
          << className(x->containing_type()) << "::classTable(), " << x->number() << ", "
          << className(x->message_type()) << "::classTable()};\n";
      }
      s << "};\n\nconst RootExtensions& rootExtensions() {\n  static const RootExtensions extensions;\n"
        << "  return extensions;\n}\n\n}  // namespace\n\n";
      for (const Descriptor* d : messages_) emitMessageSource(d);
      for (size_t i = 0; i < extensions_.size(); ++i) {
        const FieldDescriptor* x = extensions_[i];
        const std::string owner = x->extension_scope() ? className(x->extension_scope()) : root_;
        s << "const TypedExtensionField<" << className(x->message_type()) << ">& " << owner << "::" << x->name()
          << "() {\n  return rootExtensions().e" << i << ";\n}\n";
      }
      s << "\nvoid " << root_ << "::registerAllExtensions(ExtensionRegistry& registry) {\n"
        << "  const RootExtensions& e = rootExtensions();\n";
      for (size_t i = 0; i < extensions_.size(); ++i) s << "  registry.addExtension(e.e" << i << ");\n";
      s << "}\n\nconst ExtensionRegistry& " << root_ << "::extensionRegistry() {\n"
        << "  static const ExtensionRegistry registry = [] {\n    ExtensionRegistry r;\n"
        << "    registerAllExtensions(r);\n    return r;\n  }();\n  return registry;\n}\n\n"
        << "void " << root_ << "::initialize() { (void)extensionRegistry(); }\n\n"
        << "}  // namespace " << opt_.ns << "\n";
    }

    void emitTable(const Descriptor* d) {
      auto& s = c_;
      const std::string c = className(d);
      const auto& fs = fields_.at(d);
      s << "static_assert(std::is_standard_layout_v<" << c << "::Fields>);\n";
      if (!fs.empty()) {
        s << "const FieldInfo k" << c << "Fields[] = {\n";
        for (const auto& f : fs) {
          const std::string label = f.repeated ? "Repeated" : (f.required ? "Required" : "Optional");
          s << "    {" << f.fd->number() << ", " << f.tag << "u, \"" << f.name << "\", FieldType::" << f.kind
            << ", FieldLabel::" << label << ", fieldKindIndex(FieldType::" << f.kind << ", FieldLabel::" << label
            << "), " << (f.described ? "true" : "false") << ", " << f.hasBit << ", offsetof(" << c << "::Fields, " << f.member
            << "), " << f.enumMin << ", " << f.enumMax << ", "
            << (f.message ? "&kMessageFieldOps<" + f.msgClass + ">" : "nullptr") << "},\n";
        }
        s << "};\n";
      }
      s << "std::shared_ptr<GeneratedMessage> create" << c << "() { return std::make_shared<" << c << ">(); }\n"
        << "std::shared_ptr<GeneratedMessage> copy" << c << "(const GeneratedMessage& m) {\n"
        << "  return std::make_shared<" << c << ">(static_cast<const " << c << "&>(m));\n}\n"
        << "const std::shared_ptr<const GeneratedMessage>& default" << c << "() {\n"
        << "  static const std::shared_ptr<const GeneratedMessage> instance = " << c << "::defaultInstance();\n"
        << "  return instance;\n}\n";
      int fast[128];
      std::fill(std::begin(fast), std::end(fast), -1);
      for (size_t i = 0; i < fs.size(); ++i) {
        if (fs[i].tag < 128) fast[fs[i].tag] = static_cast<int>(i);
      }
      const bool ext = d->extension_range_count() > 0;
      // The required fields' has-bits, word by word, up to the last word that has one.
      std::vector<uint32_t> required(static_cast<size_t>(hasWords(fs)), 0u);
      bool messageFields = false;
      for (const auto& f : fs) {
        if (f.required) required[static_cast<size_t>(f.hasBit / 32)] |= 1u << (f.hasBit % 32);
        messageFields = messageFields || f.message;
      }
      while (!required.empty() && required.back() == 0) required.pop_back();
      if (!required.empty()) {
        s << "constexpr std::uint32_t k" << c << "Required[] = {";
        for (size_t i = 0; i < required.size(); ++i) s << (i ? ", " : "") << required[i] << "u";
        s << "};\n";
      }
      s << "constexpr MessageTable k" << c << "Table = {\n    \"" << c << "\", "
        << (fs.empty() ? "nullptr" : "k" + c + "Fields") << ", " << fs.size() << ", "
        << (required.empty() ? "nullptr" : "k" + c + "Required") << ", " << required.size() << ", "
        << (messageFields ? "true" : "false") << ", " << (ext ? "true" : "false")
        << ", " << (ext ? d->extension_range(0)->start : 0) << ", " << (ext ? d->extension_range(0)->end : 0)
        << ", &create" << c << ", &copy" << c << ", &default" << c << ",\n    {";
      for (int i = 0; i < 128; ++i) s << (i ? ", " : "") << fast[i];
      s << "}};\n\n";
    }

    void emitMessageSource(const Descriptor* d) {
      auto& s = c_;
      const std::string c = className(d), b = c + "_Builder";
      const bool ext = d->extension_range_count() > 0;
      const std::string base = ext ? "ExtendableMessage" : "GeneratedMessage";
      const std::string bbase = ext ? "ExtendableMessageBuilder" : "GeneratedMessageBuilder";
      const std::string cast = "std::static_pointer_cast<const " + c + ">";
      s << c << "::" << c << "() : " << base << "(k" << c << "Table) {}\n"
        << "const MessageTable& " << c << "::classTable() { return k" << c << "Table; }\n"
        << "const std::shared_ptr<const " << c << ">& " << c << "::defaultInstance() {\n"
        << "  static const std::shared_ptr<const " << c << "> instance = std::make_shared<const " << c << ">();\n"
        << "  return instance;\n}\n"
        << "std::shared_ptr<" << b << "> " << c << "::builder() { return std::make_shared<" << b << ">(); }\n"
        << "std::shared_ptr<" << b << "> " << c << "::builderWithPrototype(const " << c << "& prototype) {\n"
        << "  auto b = std::make_shared<" << b << ">();\n  b->mergeFrom(prototype);\n  return b;\n}\n"
        << "std::shared_ptr<" << b << "> " << c << "::toBuilder() const { return builderWithPrototype(*this); }\n"
        << "std::shared_ptr<const " << c << "> " << c << "::parseFromData(const platform::Data& data) {\n"
        << "  return " << cast << "(parseMessage(k" << c << "Table, data, ExtensionRegistry::emptyRegistry()));\n}\n"
        << "std::shared_ptr<const " << c << "> " << c
        << "::parseFromData(const platform::Data& data, const ExtensionRegistry& registry) {\n"
        << "  return " << cast << "(parseMessage(k" << c << "Table, data, registry));\n}\n"
        << "std::shared_ptr<const " << c << "> " << c << "::parseFromInputStream(std::istream& input) {\n"
        << "  CodedInputStream in(input);\n"
        << "  return " << cast << "(parseMessage(k" << c << "Table, in, ExtensionRegistry::emptyRegistry()));\n}\n"
        << "std::shared_ptr<const " << c << "> " << c
        << "::parseFromInputStream(std::istream& input, const ExtensionRegistry& registry) {\n"
        << "  CodedInputStream in(input);\n"
        << "  return " << cast << "(parseMessage(k" << c << "Table, in, registry));\n}\n"
        << "std::shared_ptr<const " << c << "> " << c << "::parseFromCodedInputStream(CodedInputStream& input) {\n"
        << "  return " << cast << "(parseMessage(k" << c << "Table, input, ExtensionRegistry::emptyRegistry()));\n}\n"
        << "std::shared_ptr<const " << c << "> " << c
        << "::parseFromCodedInputStream(CodedInputStream& input, const ExtensionRegistry& registry) {\n"
        << "  return " << cast << "(parseMessage(k" << c << "Table, input, registry));\n}\n\n";
      s << b << "::" << b << "() : " << bbase << "(std::make_shared<" << c << ">()) {}\n"
        << b << "& " << b << "::clear() {\n  clearResult();\n  return *this;\n}\n"
        << "std::shared_ptr<" << b << "> " << b << "::clone() const {\n  auto b = std::make_shared<" << b
        << ">();\n  b->copyResultFrom(*this);\n  return b;\n}\n"
        << b << "& " << b << "::mergeFrom(const " << c << "& other) {\n  mergeFromMessage(other);\n  return *this;\n}\n"
        << b << "& " << b << "::mergeFromCodedInputStream(CodedInputStream& input) {\n"
        << "  mergeFromStream(input, ExtensionRegistry::emptyRegistry());\n  return *this;\n}\n"
        << b << "& " << b << "::mergeFromCodedInputStream(CodedInputStream& input, const ExtensionRegistry& registry) {\n"
        << "  mergeFromStream(input, registry);\n  return *this;\n}\n"
        << b << "& " << b << "::mergeFromData(const platform::Data& data) {\n"
        << "  mergeFromBytes(data, ExtensionRegistry::emptyRegistry());\n  return *this;\n}\n"
        << b << "& " << b << "::mergeFromData(const platform::Data& data, const ExtensionRegistry& registry) {\n"
        << "  mergeFromBytes(data, registry);\n  return *this;\n}\n"
        << b << "& " << b << "::mergeFromInputStream(std::istream& input) {\n"
        << "  return mergeFromInputStream(input, ExtensionRegistry::emptyRegistry());\n}\n"
        << b << "& " << b << "::mergeFromInputStream(std::istream& input, const ExtensionRegistry& registry) {\n"
        << "  CodedInputStream in(input);\n  mergeFromWholeInput(in, registry);\n"
        << "  return *this;\n}\n"
        << b << "& " << b << "::mergeUnknownFields(const UnknownFieldSet& unknownFields) {\n"
        << "  mergeUnknown(unknownFields);\n  return *this;\n}\n"
        << "std::shared_ptr<const " << c << "> " << b << "::build() { return " << cast << "(buildChecked()); }\n"
        << "std::shared_ptr<const " << c << "> " << b << "::buildPartial() { return " << cast
        << "(buildUnchecked()); }\n";
      if (ext) {
        s << b << "& " << b << "::setExtension(const ExtensionField& extension, "
             "std::shared_ptr<const GeneratedMessage> value) {\n"
          << "  setExtensionValue(extension, std::move(value));\n  return *this;\n}\n"
          << b << "& " << b << "::clearExtension(const ExtensionField& extension) {\n"
          << "  clearExtensionValue(extension);\n  return *this;\n}\n";
      }
      s << "\n";
    }

    const FileDescriptor* file_;
    const Options& opt_;
    std::string base_, root_;
    std::vector<const Descriptor*> messages_;
    std::vector<const EnumDescriptor*> enums_;
    std::vector<const FieldDescriptor*> extensions_;
    std::map<const Descriptor*, std::vector<FieldGen>> fields_;
    std::ostringstream h_, c_;
  };
};

}  // namespace

int main(int argc, char* argv[]) {
  Generator generator;
  return compiler::PluginMain(argc, argv, &generator);
}
