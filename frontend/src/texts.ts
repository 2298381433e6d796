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
} as const;
