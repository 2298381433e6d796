// Every text the person reads, in one place: the screens, the checks and the tests share them.

// 1048576 reads "1 048 576": thousands apart by a space that does not break the line.
const groupDigits = (value: number) => String(value).replace(/\B(?=(\d{3})+$)/g, "\u00a0");

export const texts = {
  // certificate list fetch
  certsCallFailed: "Тоон гэрчилгээн мэдээлэл дуудалт амжилтгүй.",
  decodeFailed: "Json decode failed in UI.",
  noCertificates: "Токенд тоон гэрчилгээ байхгүй байна.",
  chooseCertificate: "Тоон гарын үсгээ сонгоно уу.",

  loading: "Түр хүлээнэ үү...",
  back: "Буцах",
  close: "Хаах",
  version: (version: string) => `, хувилбар ${version}`,
  maker: "ORVEL",

  // main menu cards, also the routes' titles
  certificates: "Тоон гэрчилгээ",
  keyPairs: "Хос түлхүүр",
  changePin: "Пин код солих",
  signature: "Тоон гарын үсэг",
  checkSignatures: "Гарын үсэг шалгах",

  pinLabel: "пин код",
  // the token's PIN state, read before a PIN is asked; the locked text is the token's own message
  pinCountLow: "Пин кодыг буруу оруулсан байна. Оролдлогын тоо хязгаартай тул анхааралтай оруулна уу.",
  pinFinalTry: "Анхааруулга: дахин нэг удаа буруу пин код оруулбал токен блоклогдоно.",
  pinLocked: "Пин код блок хийгдсэн байна. Та гэрчилгээ олгогч байгууллагаар блокоо гаргуулна уу.",
  pinPlaceholder: "*******",
  enterPin: "пин код оруулна уу.",
  // a reader with a keypad of its own: the PIN is typed there once the screen's button is pressed
  pinOnReader: (button: string) => `«${button}» товчийг дарсны дараа пин кодоо картын уншигчийн товчлуураар оруулна уу.`,
  pinsOnReader: (button: string) =>
    `«${button}» товчийг дарсны дараа хуучин болон шинэ пин кодоо картын уншигчийн товчлуураар оруулна уу.`,
  typeOnReader: "Пин кодоо картын уншигчийн товчлуураар оруулна уу.",
  waitingForReader: "Картын уншигчийг хүлээж байна...",
  cancel: "Цуцлах",
  sign: "Зурах",
  internalError: "Дотоод алдаа.",

  // PIN prompt: who is asking
  requestFrom: "Хүсэлт илгээсэн хуудас:",
  requestKind: "Хүсэлтийн төрөл:",
  requestContent: "Гарын үсэг зурах агуулга:",
  requestSize: "Баримтын хэмжээ:",
  requestPages: "Хуудасны тоо:",
  // the data's preview: what is cut, what is below, what the marks are
  previewCut: (shown: number, length: number) =>
    `Нийт ${groupDigits(length)} тэмдэгтээс эхний ${groupDigits(shown)} тэмдэгтийг харуулав.`,
  previewMore: "Доош гүйлгэж үргэлжлэлийг харна уу.",
  marksNotice: "⟨U+…⟩: харагддаггүй эсвэл дарааллыг өөрчилдөг тэмдэгт.",
  pagesUnknown: "тодорхойгүй",
  kindNames: {
    text: "текстэд гарын үсэг зурах",
    template: "загварт гарын үсэг зурах",
    "encrypted-template": "загварт гарын үсэг зурж шифрлэх",
    pdf: "PDF баримтад гарын үсэг зурах",
    "positioned-pdf": "PDF баримтад тамгатай гарын үсэг зурах",
  },
  bytes: "байт",
  kilobytes: "КБ",
  megabytes: "МБ",

  // certificates screen
  holder: "Эзэмшигч",
  issuer: "Олгогч байгууллага",
  validity: "Хүчинтэй хугацаа",
  open: "нээх",
  remove: "устгах",
  removeNotice: " гэрчилгээг устгах гэж байна...",
  removeButton: "Устгах",
  removeTitle: "Гэрчилгээ устгах",

  // key list
  next: "Цааш",
  key: "Түлхүүр",

  // PIN change
  pinNotice:
    "Пин код нь жижиг, том үсэг, цифр, тусгай тэмдэгтийг агуулсан 8 болон түүнээс дээш тэмдэгтийн цуваанаас бүрдэх ёстойг анхаарна уу. Мөн таны сольж буй пин код нь өмнөх 3 удаагийн пин кодтой төстэй шинжийг агуулж болохгүй.",
  oldPin: "Хуучин пин",
  newPin: "Шинэ пин",
  confirmNewPin: "Шинэ пин давтах",
  newPinPlaceholder: "********",
  changeButton: "Солих  ",
  enterOldPin: "Пин код оруулна уу.",
  enterNewPin: "Шин пин код оруулна уу.",
  repeatNewPin: "Шинэ пин код давтан оруулна уу.",
  pinsDiffer: "Шинэ пин таарахгүй байна.",
  changeFailed: "Пин солилт амжилтгүй. Дотоод алдаа.",

  // PDF signing
  fileType: "Файлын төрөл",
  file: "Файл",
  adobePdf: "Adobe PDF",
  signNotice: " файлд гарын үсэг зурах гэж байна.",

  // checking a document's signatures
  chooseFile: "PDF файл сонгох",
  dropHint: "Эсвэл PDF файлаа энэ цонх руу чирж оруулна уу.",
  checkedFile: "Шалгасан файл:",
  noSignatures: "Энэ файлд тоон гарын үсэг байхгүй байна.",
  allValid: (count: number) => (count === 1 ? "Гарын үсэг хүчинтэй байна." : `${count} гарын үсэг бүгд хүчинтэй байна.`),
  someInvalid: (invalid: number, count: number) =>
    count === 1 ? "Гарын үсэг хүчингүй байна." : `${count} гарын үсгээс ${invalid} нь хүчингүй байна.`,
  signatureNumber: (n: number) => `${n}-р гарын үсэг`,
  holds: "Хүчинтэй",
  failsToHold: "Хүчингүй",
  signer: "Гарын үсэг зурагч",
  field: "Талбар",
  // as the signer's computer claimed it
  signingTime: "Зурагчийн заасан цаг",
  timeStamp: "Цагийн тэмдэг",
  intact: "Зурснаас хойш өөрчлөгдөөгүй",
  trusted: "Итгэмжлэгдсэн гэрчилгээ",
  revocation: "Гэрчилгээ хүчингүй болсон эсэх",
  coverage: "Хамрах хүрээ",
  laterChanges: "Зурсны дараах өөрчлөлт",
  level: "Түвшин",
  yes: "Тийм",
  no: "Үгүй",
  notGiven: "заагаагүй",
  unknown: "тодорхойгүй",
  none: "байхгүй",
  timeStampHolds: "хүчинтэй",
  timeStampFails: "хүчингүй",
  revocationNames: { good: "Хүчингүй болоогүй", revoked: "Хүчингүй болсон", unknown: "Тодорхойгүй" },
  wholeFile: "Файлыг бүхэлд нь",
  partOfFile: "Файлыг бүхэлд нь хамраагүй",
  laterChangeNames: { none: "Байхгүй", allowed: "Зөвшөөрөгдөх өөрчлөлт орсон", disallowed: "Зөвшөөрөгдөөгүй өөрчлөлт орсон" },
  reasons: "Шалтгаан:",
  notes: "Анхааруулга:",
  problemDetail: "Дэлгэрэнгүй",
  // what the checker found, by its problem's code
  problems: {
    "byte-range-missing": "Гарын үсэг аль байтуудыг зурсан болохоо заагаагүй байна (/ByteRange байхгүй эсвэл хоосон).",
    "byte-range-malformed": "Гарын үсгийн байтын муж (/ByteRange) буруу хэлбэртэй байна.",
    "contents-missing": "Гарын үсгийн утга байхгүй байна (/Contents байхгүй эсвэл хоосон).",
    "contents-malformed": "Гарын үсгийн утга зохих хэлбэртээ биш байна.",
    "gap-not-signature-value": "Гарын үсгийн хамраагүй байтууд нь яг өөрийнх нь гарын үсгийн утга биш байна.",
    "not-a-revision": "Зурсан байтууд баримтын аль ч хувилбарын төгсгөлд дуусахгүй байна.",
    "signed-revision-unreadable": "Баримтын зурсан хувилбарыг уншиж чадсангүй: түүний лавлах хүснэгт задрахгүй байна.",
    "same-bytes-claimed": "Өөр нэг гарын үсэг баримтын яг энэ хувилбарыг зурсан гэж заасан байна.",
    "unsupported-format": "Энэ програм шалгаж чадахгүй төрлийн гарын үсэг байна.",
    "signature-value-unreadable": "Гарын үсгийн утгыг уншиж чадсангүй.",
    "signer-certificate-missing": "Гарын үсэгт зурагчийн гэрчилгээ агуулагдаагүй байна.",
    "weak-algorithm": "Гарын үсэг аюулгүй байхаа больсон алгоритм ашигласан байна.",
    "digest-mismatch": "Гарын үсэг зурсны дараа зурсан агуулга өөрчлөгдсөн байна.",
    "signature-invalid": "Гарын үсэг зурагчийн гэрчилгээгээр баталгаажихгүй байна.",
    "certificate-mismatch": "Гарын үсэгт заасан зурагчийн гэрчилгээ нь хавсаргасан гэрчилгээнээс өөр байна.",
    "issuer-not-trusted": "Зурагчийн гэрчилгээг итгэмжлэгдсэн гэрчилгээ олгогч байгууллага олгоогүй байна.",
    "chain-invalid": "Зурагчийн гэрчилгээний гинжин хэлхээ хүчингүй байна.",
    revoked: "Зурагчийн гэрчилгээ эсвэл түүнийг олгогчийн гэрчилгээ хүчингүй болсон байна.",
    "revocation-unknown": "Зурагчийн гэрчилгээ эсвэл түүнийг олгогчийн гэрчилгээ хүчингүй болсон эсэхийг тогтоож чадсангүй.",
    "timestamp-invalid": "Цагийн тэмдэг баталгаажихгүй тул гарын үсгийг цагийн тэмдэггүйгээр шалгав.",
    "timestamp-untrusted": "Цагийн тэмдгийг итгэмжлэгдээгүй байгууллага олгосон тул гарын үсгийг цагийн тэмдэггүйгээр шалгав.",
    "not-whole-file": "Гарын үсэг файлыг бүхэлд нь хамраагүй байна.",
    "later-change-disallowed": "Гарын үсэг зурсны дараа баримтад зөвшөөрөгдөөгүй өөрчлөлт орсон байна.",
    "hidden-content-shown": "Зурсны дараах өөрчлөлт нь зурсан хувилбарт нуугдаж байсан агуулгыг ил болгосон байна.",
    "later-updates-unreadable": "Гарын үсэг зурсны дараах өөрчлөлтүүдийг уншиж чадсангүй, тиймээс хор хөнөөлгүй гэж үзэх боломжгүй.",
    "document-timestamp-invalid": "Гарын үсгийн дараа нэмсэн баримтын цагийн тэмдэг баталгаажихгүй байна.",
    "signature-unreadable": "Гарын үсгийн объектуудыг уншиж чадсангүй.",
  } as Record<string, string>,
  // a problem of a kind this page does not know: its detail says what it is
  problemUnknown: "Гарын үсгийг шалгахад асуудал илэрлээ.",
} as const;
