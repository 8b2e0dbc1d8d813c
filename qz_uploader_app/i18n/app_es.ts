<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es_ES">
<context>
    <name>qz::app::LanguageMenu</name>
    <message>
        <source>Language</source>
        <translation>Idioma</translation>
    </message>
    <message>
        <source>Same as system</source>
        <translation>Igual que el sistema</translation>
    </message>
</context>
<context>
    <name>qz::app::PlaceholderPage</name>
    <message>
        <source>Set up a shoot day</source>
        <translation>Preparar una jornada</translation>
    </message>
    <message>
        <source>Uploads</source>
        <translation>Subidas</translation>
    </message>
    <message>
        <source>Local run</source>
        <translation>Proceso local</translation>
    </message>
    <message>
        <source>This page is not in this version of QZ Ferrix yet.</source>
        <translation>Esta página aún no está en esta versión de QZ Ferrix.</translation>
    </message>
</context>
<context>
    <name>qz::app::QzSteps</name>
    <message>
        <source>Disks</source>
        <translation>Discos</translation>
    </message>
    <message>
        <source>Review</source>
        <translation>Revisar</translation>
    </message>
    <message>
        <source>Process</source>
        <translation>Procesar</translation>
    </message>
    <message>
        <source>Delivery</source>
        <translation>Entrega</translation>
    </message>
</context>
<context>
    <name>qz::app::SignInPage</name>
    <message>
        <source>On-set OCF ingest for Nimbara. Sign in with your Varnex account.</source>
        <translation>Ingesta de OCF en set para Nimbara. Inicia sesión con tu cuenta de Varnex.</translation>
    </message>
    <message>
        <source>E-mail</source>
        <translation>Correo electrónico</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Contraseña</translation>
    </message>
    <message>
        <source>Stay signed in on this computer</source>
        <translation>Mantener la sesión iniciada en este equipo</translation>
    </message>
    <message>
        <source>Keeps the password in the system keyring so QZ Ferrix can sign back in on its own if the session is closed overnight.</source>
        <translation>Guarda la contraseña en el llavero del sistema para que QZ Ferrix pueda volver a iniciar sesión por sí solo si la sesión se cierra durante la noche.</translation>
    </message>
    <message>
        <source>Sign in</source>
        <translation>Iniciar sesión</translation>
    </message>
    <message>
        <source>Check your e-mail</source>
        <translation>Revisa tu correo electrónico</translation>
    </message>
    <message>
        <source>Code</source>
        <translation>Código</translation>
    </message>
    <message>
        <source>Verify</source>
        <translation>Verificar</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>Volver</translation>
    </message>
    <message>
        <source>Change</source>
        <translation>Cambiar</translation>
    </message>
    <message>
        <source>Server</source>
        <translation>Servidor</translation>
    </message>
    <message>
        <source>Varnex (production)</source>
        <translation>Varnex (producción)</translation>
    </message>
    <message>
        <source>Staging (tests only)</source>
        <translation>Staging (solo pruebas)</translation>
    </message>
    <message>
        <source>Done</source>
        <translation>Listo</translation>
    </message>
    <message>
        <source>Varnex sent a 6-digit code to %1. This computer will be remembered, so next time you only need your password.</source>
        <translation>Varnex envió un código de 6 dígitos a %1. Este equipo quedará registrado, así que la próxima vez solo necesitarás tu contraseña.</translation>
    </message>
    <message>
        <source>Connected to staging</source>
        <translation>Conectado a staging</translation>
    </message>
    <message>
        <source>Connected to Varnex</source>
        <translation>Conectado a Varnex</translation>
    </message>
</context>
<context>
    <name>qz::app::UpdateBanner</name>
    <message>
        <source>QZ Ferrix %1 is available (you have %2).</source>
        <translation>QZ Ferrix %1 está disponible (tienes la versión %2).</translation>
    </message>
    <message>
        <source>Downloading QZ Ferrix %1… %2%</source>
        <translation>Descargando QZ Ferrix %1… %2%</translation>
    </message>
    <message>
        <source>Downloading QZ Ferrix %1…</source>
        <translation>Descargando QZ Ferrix %1…</translation>
    </message>
    <message>
        <source>Installing QZ Ferrix %1…</source>
        <translation>Instalando QZ Ferrix %1…</translation>
    </message>
    <message>
        <source>Restarting QZ Ferrix…</source>
        <translation>Reiniciando QZ Ferrix…</translation>
    </message>
    <message>
        <source>Could not update automatically: %1. Download it and install it by hand.</source>
        <translation>No se pudo actualizar automáticamente: %1. Descarga la versión e instálala manualmente.</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>Descargar</translation>
    </message>
    <message>
        <source>Update when the job finishes</source>
        <translation>Actualizar al terminar el trabajo</translation>
    </message>
    <message>
        <source>Update now</source>
        <translation>Actualizar ahora</translation>
    </message>
    <message>
        <source>Could not check for updates: %1</source>
        <translation>No se pudo buscar actualizaciones: %1</translation>
    </message>
    <message>
        <source>QZ Ferrix %1 is the latest version.</source>
        <translation>QZ Ferrix %1 es la versión más reciente.</translation>
    </message>
</context>
</TS>
